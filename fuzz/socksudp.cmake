vrx_fuzzer(socksudp SOURCES ${CMAKE_CURRENT_LIST_DIR}/socksudp_fuzz.cc DEPS vrx_socks)
