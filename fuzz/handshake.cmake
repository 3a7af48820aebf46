vrx_fuzzer(handshake SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_fuzz.cc DEPS vrx_handshake)
