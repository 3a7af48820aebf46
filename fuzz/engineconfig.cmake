vrx_fuzzer(engineconfig SOURCES ${CMAKE_CURRENT_LIST_DIR}/engineconfig_fuzz.cc DEPS vrx_config)
