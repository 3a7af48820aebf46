# node.json and devices.json, from the node's library of its files: the
# target needs none of the node's loops and sockets.
vrx_fuzzer(nodefiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodefiles_fuzz.cc DEPS vrx_nodefiles)
