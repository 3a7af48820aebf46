vrx_fuzzer(udprouter SOURCES ${CMAKE_CURRENT_LIST_DIR}/udprouter_fuzz.cc DEPS vrx_enginefiles)
