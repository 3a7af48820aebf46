vrx_fuzzer(aesgcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/aesgcm_fuzz.cc DEPS vrx_aesgcm OpenSSL::Crypto)
