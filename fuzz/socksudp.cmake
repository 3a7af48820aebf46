vrx_fuzzer(socksudp SOURCES ${CMAKE_CURRENT_LIST_DIR}/socksudp_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/inbound/socks.cc
           DEPS vrx_wire vrx_errs vrx_gofmt)
