vrx_bench(mlkem SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_bench.cc DEPS vrx_mlkem OpenSSL::Crypto)
