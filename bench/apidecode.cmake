vrx_bench(apidecode SOURCES ${CMAKE_CURRENT_LIST_DIR}/apidecode_bench.cc DEPS vrx_apicore Boost::json)
