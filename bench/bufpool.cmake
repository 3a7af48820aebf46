vrx_bench(bufpool SOURCES ${CMAKE_CURRENT_LIST_DIR}/bufpool_bench.cc DEPS vrx_bufpool)
