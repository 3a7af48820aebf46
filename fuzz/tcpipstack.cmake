vrx_fuzzer(tcpipstack SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcpipstack_fuzz.cc DEPS vrx_tcpip)
