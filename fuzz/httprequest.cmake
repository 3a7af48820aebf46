vrx_fuzzer(httprequest SOURCES ${CMAKE_CURRENT_LIST_DIR}/httprequest_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/inbound/httpreq.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/inbound/credentials.cc
           DEPS vrx_httpchunk vrx_wire vrx_b64 vrx_secret vrx_errs vrx_gofmt OpenSSL::Crypto)
