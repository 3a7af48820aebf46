vrx_fuzzer(dnsquery SOURCES ${CMAKE_CURRENT_LIST_DIR}/dnsquery_fuzz.cc DEPS vrx_dns)
