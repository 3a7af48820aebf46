vrx_bench(session SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_bench.cc DEPS vrx_sessiontest vrx_session)
