# Built from the sources themselves: the rest of the carrier package uses
# coroutines, which the fuzz compiler cannot build.
vrx_fuzzer(udpenvelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpenvelope_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpkeys.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpenvelope.cc
           DEPS vrx_errs vrx_gofmt vrx_noise OpenSSL::Crypto PkgConfig::SODIUM)
