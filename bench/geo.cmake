vrx_bench(geo SOURCES ${CMAKE_CURRENT_LIST_DIR}/geo_bench.cc DEPS vrx_geolist vrx_geotest)
