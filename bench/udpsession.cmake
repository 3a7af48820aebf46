# A session over a real UDP carrier through the impairment relay.
if(VRX_TESTS)
  vrx_bench(udpsession SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpsession_bench.cc DEPS vrx_node vrx_sessiontest vrx_netsim)
endif()
