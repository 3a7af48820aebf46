vrx_fuzzer(tcpippacket SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcpippacket_fuzz.cc DEPS vrx_tcpip)
