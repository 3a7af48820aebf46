vrx_fuzzer(netlinkreply SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlinkreply_fuzz.cc DEPS vrx_tuncore)
