vrx_fuzzer(controlsession SOURCES ${CMAKE_CURRENT_LIST_DIR}/controlsession_fuzz.cc DEPS vrx_control)
