vrx_fuzzer(geolist SOURCES ${CMAKE_CURRENT_LIST_DIR}/geolist_fuzz.cc DEPS vrx_geolist)
