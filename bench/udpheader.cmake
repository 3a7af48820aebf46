vrx_bench(udpheader SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpheader_bench.cc
          ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpkeys.cc
          ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udpenvelope.cc
          DEPS vrx_errs vrx_gofmt vrx_noise OpenSSL::Crypto PkgConfig::SODIUM)
