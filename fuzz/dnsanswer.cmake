vrx_fuzzer(dnsanswer SOURCES ${CMAKE_CURRENT_LIST_DIR}/dnsanswer_fuzz.cc DEPS vrx_dns)
