vrx_bench(control SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_bench.cc DEPS vrx_control vrx_api)
