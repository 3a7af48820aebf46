# The end-to-end download needs the test support that runs vrx-node.
if(VRX_TESTS)
  vrx_bench(e2edownload SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2edownload_bench.cc DEPS vrx_client vrx_nodeproc)
  add_dependencies(bench_e2edownload vrx-node)
endif()
