vrx_bench(stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_bench.cc DEPS vrx_stats)
