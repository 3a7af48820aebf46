vrx_fuzzer(tcpipreasm SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcpipreasm_fuzz.cc DEPS vrx_tcpip)
