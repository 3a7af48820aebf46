vrx_fuzzer(acceptor SOURCES ${CMAKE_CURRENT_LIST_DIR}/acceptor_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/probe.cc
           DEPS vrx_httpchunk vrx_errs vrx_gofmt)
