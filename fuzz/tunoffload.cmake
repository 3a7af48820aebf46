vrx_fuzzer(tunoffload SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunoffload_fuzz.cc DEPS vrx_tuncore vrx_tcpip)
