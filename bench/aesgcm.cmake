vrx_bench(aesgcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/aesgcm_bench.cc DEPS vrx_aesgcm OpenSSL::Crypto)
