# Built from the sources themselves: the rest of the proxy package uses
# coroutines, which the fuzz compiler cannot build.
vrx_fuzzer(socksrequest SOURCES ${CMAKE_CURRENT_LIST_DIR}/socksrequest_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/inbound/socks.cc
           DEPS vrx_wire vrx_errs vrx_gofmt)
