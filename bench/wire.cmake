vrx_bench(wire SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_bench.cc DEPS vrx_wire)
