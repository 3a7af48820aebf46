vrx_bench(admissionflood SOURCES ${CMAKE_CURRENT_LIST_DIR}/admissionflood_bench.cc DEPS vrx_node vrx_carrier vrx_netconn)
# The process-level rows run the vrx-node program through the process tests'
# helpers, where the tests are built.
if(TARGET vrx_nodeproc)
  target_link_libraries(bench_admissionflood PRIVATE vrx_nodeproc)
  target_compile_definitions(bench_admissionflood PRIVATE VRX_NODE_PROCESS)
  add_dependencies(bench_admissionflood vrx-node)
endif()
