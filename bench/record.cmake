vrx_bench(record SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_bench.cc DEPS vrx_record OpenSSL::Crypto)
