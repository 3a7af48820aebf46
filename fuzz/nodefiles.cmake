# node.json and devices.json, built from the node's sources alone: the
# target needs none of the node's loops and sockets.
vrx_fuzzer(nodefiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodefiles_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/config.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/devices.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/timefmt.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/membudget.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/membudget_linux.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/lock_linux.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/nodecert.cc
           DEPS vrx_errs vrx_jsonx vrx_gofmt vrx_b64 vrx_link vrx_handshake vrx_secret vrx_config vrx_localsock
                Boost::json OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(fuzz_nodefiles PRIVATE ${CMAKE_SOURCE_DIR})
