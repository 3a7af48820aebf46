vrx_bench(dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_bench.cc DEPS vrx_dnsfront vrx_engine)
