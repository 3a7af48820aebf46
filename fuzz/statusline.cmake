vrx_fuzzer(statusline SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusline_fuzz.cc DEPS vrx_supervisor)
