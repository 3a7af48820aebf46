vrx_bench(idlesessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/idlesessions_bench.cc DEPS vrx_sessiontest vrx_session)
