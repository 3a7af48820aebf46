vrx_fuzzer(apidecode SOURCES ${CMAKE_CURRENT_LIST_DIR}/apidecode_fuzz.cc DEPS vrx_apicore Boost::json)
