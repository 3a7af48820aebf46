vrx_bench(fakeip SOURCES ${CMAKE_CURRENT_LIST_DIR}/fakeip_bench.cc DEPS vrx_dns)
