vrx_fuzzer(responder SOURCES ${CMAKE_CURRENT_LIST_DIR}/responder_fuzz.cc DEPS vrx_handshake)
