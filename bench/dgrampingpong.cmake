vrx_bench(dgrampingpong SOURCES ${CMAKE_CURRENT_LIST_DIR}/dgrampingpong_bench.cc DEPS vrx_sessiontest vrx_session)
