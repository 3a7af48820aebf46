# The node row runs a vrx-node: the test helpers that start one come with
# the tests.
if(VRX_TESTS)
  vrx_bench(udpassoc SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpassoc_bench.cc DEPS vrx_engine vrx_nodeproc)
  add_dependencies(bench_udpassoc vrx-node)
endif()
