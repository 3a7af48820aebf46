vrx_bench(admissionflood SOURCES ${CMAKE_CURRENT_LIST_DIR}/admissionflood_bench.cc DEPS vrx_node vrx_carrier vrx_netconn)
