vrx_bench(udpcarrier SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpcarrier_bench.cc
          ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udptest.cc
          DEPS vrx_carrier vrx_netsim)
