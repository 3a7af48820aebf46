vrx_bench(udpassoc SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpassoc_bench.cc DEPS vrx_engine)
