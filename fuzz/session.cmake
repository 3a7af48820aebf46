vrx_fuzzer(session SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fuzz.cc DEPS vrx_sessioncore)
