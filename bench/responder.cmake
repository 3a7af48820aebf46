vrx_bench(responder SOURCES ${CMAKE_CURRENT_LIST_DIR}/responder_bench.cc DEPS vrx_handshake)
