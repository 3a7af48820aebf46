vrx_fuzzer(fragjoin SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragjoin_fuzz.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/session/fragjoin.cc
           ${CMAKE_SOURCE_DIR}/engine/internal/bufpool/pool.cc ${CMAKE_SOURCE_DIR}/engine/internal/bufpool/budget.cc
           DEPS vrx_errs vrx_wire)
target_include_directories(fuzz_fragjoin PRIVATE ${CMAKE_SOURCE_DIR})
