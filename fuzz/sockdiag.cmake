vrx_fuzzer(sockdiag SOURCES ${CMAKE_CURRENT_LIST_DIR}/sockdiag_fuzz.cc DEPS vrx_procinfocore)
