# The session's core is built from its sources here, without the libraries
# of loops and sockets it sits on in the normal build.
vrx_fuzzer(session SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fuzz.cc ${VRX_SESSION_CORE_SOURCES}
           ${CMAKE_SOURCE_DIR}/engine/internal/bufpool/pool.cc ${CMAKE_SOURCE_DIR}/engine/internal/bufpool/budget.cc
           DEPS vrx_errs vrx_gofmt vrx_wire vrx_logx vrx_flow vrx_congestion)
target_include_directories(fuzz_session PRIVATE ${CMAKE_SOURCE_DIR})
