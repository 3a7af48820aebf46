# Built from the sources themselves: the target needs none of the carrier's
# loops and sockets.
vrx_fuzzer(udpenvelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpenvelope_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpkeys.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpenvelope.cc
           DEPS vrx_errs vrx_gofmt vrx_noise OpenSSL::Crypto PkgConfig::SODIUM)
