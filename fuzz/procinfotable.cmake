vrx_fuzzer(procinfotable SOURCES ${CMAKE_CURRENT_LIST_DIR}/procinfotable_fuzz.cc DEPS vrx_procinfocore)
