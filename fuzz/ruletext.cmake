vrx_fuzzer(ruletext SOURCES ${CMAKE_CURRENT_LIST_DIR}/ruletext_fuzz.cc DEPS vrx_policy)
