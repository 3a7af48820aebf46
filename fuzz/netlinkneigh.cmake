vrx_fuzzer(netlinkneigh SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlinkneigh_fuzz.cc DEPS vrx_netmoncore)
