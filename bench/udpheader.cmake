vrx_bench(udpheader SOURCES ${CMAKE_CURRENT_LIST_DIR}/udpheader_bench.cc DEPS vrx_udpenvelope)
