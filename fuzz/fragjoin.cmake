vrx_fuzzer(fragjoin SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragjoin_fuzz.cc
           DEPS vrx_sessioncore)
target_include_directories(fuzz_fragjoin PRIVATE ${CMAKE_SOURCE_DIR})
