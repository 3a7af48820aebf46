vrx_fuzzer(fakeipfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fakeipfile_fuzz.cc DEPS vrx_dns)
