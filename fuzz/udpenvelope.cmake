# The carrier's envelope library: the target needs none of the carrier's loops
# and sockets.
vrx_fuzzer(udpenvelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpenvelope_fuzz.cc DEPS vrx_udpenvelope)
