vrx_fuzzer(udploss SOURCES ${CMAKE_CURRENT_LIST_DIR}/udploss_fuzz.cc DEPS vrx_congestion vrx_wire)
target_include_directories(fuzz_udploss PRIVATE ${CMAKE_SOURCE_DIR})
