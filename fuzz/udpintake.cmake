# Built from the sources themselves: the target needs none of the node's and
# the carrier's loops and sockets.
vrx_fuzzer(udpintake SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpintake_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/node/udptable.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpkeys.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpenvelope.cc
           DEPS vrx_errs vrx_gofmt vrx_noise vrx_secret OpenSSL::Crypto PkgConfig::SODIUM)
