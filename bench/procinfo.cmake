vrx_bench(procinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/procinfo_bench.cc DEPS vrx_procinfo vrx_netnstest)
