vrx_fuzzer(tlsclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlsclient_fuzz.cc DEPS vrx_tls13 vrx_tls13_testserver)
