# Built from the sources themselves: the target needs none of the proxy's
# loops and sockets.
vrx_fuzzer(socksrequest SOURCES ${CMAKE_CURRENT_LIST_DIR}/socksrequest_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/inbound/socks.cc
           DEPS vrx_wire vrx_errs vrx_gofmt)
