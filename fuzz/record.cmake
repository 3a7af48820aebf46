vrx_fuzzer(record SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_fuzz.cc DEPS vrx_record)
