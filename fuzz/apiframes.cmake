vrx_fuzzer(apiframes SOURCES ${CMAKE_CURRENT_LIST_DIR}/apiframes_fuzz.cc DEPS vrx_apicore)
