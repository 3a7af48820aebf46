vrx_fuzzer(acceptor SOURCES ${CMAKE_CURRENT_LIST_DIR}/acceptor_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/probe.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/httpchunk/chunk.cc
           DEPS vrx_errs vrx_gofmt)
