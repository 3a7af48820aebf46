# The node's UDP intake needs the node's test harness, built with the tests.
if(VRX_TESTS)
  vrx_bench(nodeudp SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodeudp_bench.cc
            ${CMAKE_SOURCE_DIR}/engine/internal/carrier/udptest.cc
            DEPS vrx_node vrx_carrier vrx_netsim)
endif()
