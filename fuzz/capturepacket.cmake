vrx_fuzzer(capturepacket SOURCES ${CMAKE_CURRENT_LIST_DIR}/capturepacket_fuzz.cc DEPS vrx_capturecore)
