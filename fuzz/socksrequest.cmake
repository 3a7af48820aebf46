# The SOCKS5 messages' library: the target needs none of the proxy's loops and
# sockets.
vrx_fuzzer(socksrequest SOURCES ${CMAKE_CURRENT_LIST_DIR}/socksrequest_fuzz.cc DEPS vrx_socks)
