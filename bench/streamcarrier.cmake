vrx_bench(streamcarrier SOURCES ${CMAKE_CURRENT_LIST_DIR}/streamcarrier_bench.cc DEPS vrx_aesgcm vrx_carrier vrx_netconn)
