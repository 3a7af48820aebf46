# The node's table source built here, with the carrier's envelope library: the
# target needs none of the node's and the carrier's loops and sockets.
vrx_fuzzer(udpintake SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpintake_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/udptable.cc
           DEPS vrx_udpenvelope vrx_secret)
