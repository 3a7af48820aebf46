vrx_fuzzer(fragjoin SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragjoin_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/session/fragjoin.cc
           DEPS vrx_errs vrx_wire vrx_bufpool)
target_include_directories(fuzz_fragjoin PRIVATE ${CMAKE_SOURCE_DIR})
