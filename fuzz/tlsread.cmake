# The node's reader of client records is built here from its one source: the
# target needs none of its package's loops and sockets.
vrx_fuzzer(tlsread SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlsread_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/netconn/tlsread.cc DEPS vrx_tls13)
