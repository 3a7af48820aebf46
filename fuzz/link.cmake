vrx_fuzzer(link SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_fuzz.cc DEPS vrx_link)
