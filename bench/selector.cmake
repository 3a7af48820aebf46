vrx_bench(selector SOURCES ${CMAKE_CURRENT_LIST_DIR}/selector_bench.cc DEPS vrx_engine)
