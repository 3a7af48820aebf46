vrx_bench(policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_bench.cc DEPS vrx_policytest vrx_policy)
