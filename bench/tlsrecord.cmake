vrx_bench(tlsrecord SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlsrecord_bench.cc DEPS vrx_tls13 OpenSSL::Crypto)
