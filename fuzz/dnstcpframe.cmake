vrx_fuzzer(dnstcpframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/dnstcpframe_fuzz.cc DEPS vrx_capturecore)
