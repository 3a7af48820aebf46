vrx_fuzzer(policyset SOURCES ${CMAKE_CURRENT_LIST_DIR}/policyset_fuzz.cc DEPS vrx_policytest vrx_policy)
