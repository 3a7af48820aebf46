vrx_fuzzer(enginestate SOURCES ${CMAKE_CURRENT_LIST_DIR}/enginestate_fuzz.cc DEPS vrx_enginefiles)
