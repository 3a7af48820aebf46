vrx_fuzzer(commandpipe SOURCES ${CMAKE_CURRENT_LIST_DIR}/commandpipe_fuzz.cc DEPS vrx_commandpipe)
