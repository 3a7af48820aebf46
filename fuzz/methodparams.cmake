vrx_fuzzer(methodparams SOURCES ${CMAKE_CURRENT_LIST_DIR}/methodparams_fuzz.cc DEPS vrx_methodparams)
