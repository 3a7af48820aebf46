# Helpers that give every package the same shape:
#   vrx_library(<pkg> SOURCES ... [DEPS ...])   -> library vrx_<pkg>
#   vrx_test(<pkg> SOURCES ... [DEPS ...])      -> test binary vrx_<pkg>_test
#   vrx_program(<name> SOURCES ... [DEPS ...])  -> executable <name>

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(VRX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

set(VRX_PCH_HEADER ${CMAKE_SOURCE_DIR}/cmake/pch.h)
# The precompiled header pays off where every file compiles alone. Unity
# batches parse the headers once per batch anyway, and loading the header's
# image costs more than it saves there, so the unity presets turn it off.
option(VRX_PCH "compile with the precompiled header" ON)
if(VRX_FUZZ)
  set(VRX_PCH OFF)
endif()

function(vrx_setup_pch)
  add_library(vrx_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
  target_compile_options(vrx_pch PRIVATE ${VRX_WARNINGS})
  target_include_directories(vrx_pch PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vrx_pch PUBLIC Boost::headers ${VRX_FMT} Threads::Threads)
  if(VRX_PCH)
    target_precompile_headers(vrx_pch PRIVATE ${VRX_PCH_HEADER})
  endif()
endfunction()

function(vrx_use_pch target)
  if(VRX_PCH)
    target_precompile_headers(${target} REUSE_FROM vrx_pch)
  endif()
endfunction()

function(vrx_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vrx_${pkg} STATIC ${A_SOURCES})
  target_include_directories(vrx_${pkg} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vrx_${pkg} PRIVATE ${VRX_WARNINGS})
  target_link_libraries(vrx_${pkg} PUBLIC Boost::headers ${VRX_FMT} Threads::Threads ${A_DEPS})
  vrx_use_pch(vrx_${pkg})
endfunction()

# TSAN marks a test that also runs in the ThreadSanitizer build.
add_custom_target(tsan_tests)
# NAME gives a package a second test binary (vrx_<NAME>_test) so that
# independent parts of one package build and run apart.
function(vrx_test pkg)
  cmake_parse_arguments(A "TSAN" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VRX_TESTS)
    return()
  endif()
  set(name ${pkg})
  if(A_NAME)
    set(name ${A_NAME})
  endif()
  add_executable(vrx_${name}_test ${A_SOURCES})
  target_compile_options(vrx_${name}_test PRIVATE ${VRX_WARNINGS})
  target_link_libraries(vrx_${name}_test PRIVATE vrx_${pkg} ${A_DEPS}
                        GTest::gmock GTest::gtest GTest::gtest_main)
  vrx_use_pch(vrx_${name}_test)
  add_test(NAME ${name} COMMAND vrx_${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "VRX_TESTDATA=${CMAKE_SOURCE_DIR}/testdata;VRX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
    add_dependencies(tsan_tests vrx_${name}_test)
  endif()
endfunction()

# vrx_fuzzer(<name> SOURCES ... DEPS ...) -> fuzz_<name>, part of the target "fuzzers".
add_custom_target(fuzzers)
function(vrx_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${VRX_FUZZ_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzzers fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY VRX_FUZZERS fuzz_${name})
endfunction()

# The fuzz targets are built beside the tests, from the same libraries: each
# library a fuzz target links, directly or through another, compiles once,
# with the fuzzer's coverage hooks (VRX_FUZZ_FLAGS), and serves both. The
# tests' own files and the libraries no fuzz target reaches stay without the
# hooks, which slow the code they are in.
function(vrx_instrument_fuzzed)
  get_property(todo GLOBAL PROPERTY VRX_FUZZERS)
  set(reached)
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(deps ${t} LINK_LIBRARIES)
    foreach(d IN LISTS deps)
      if(d MATCHES "^vrx_" AND TARGET ${d} AND NOT d IN_LIST reached)
        list(APPEND reached ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  foreach(lib IN LISTS reached)
    target_compile_options(${lib} PRIVATE ${VRX_FUZZ_FLAGS})
  endforeach()
endfunction()

function(vrx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VRX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  vrx_use_pch(${name})
endfunction()

# vrx_bench(<name> SOURCES ... DEPS ...) -> bench_<name> (Google Benchmark).
function(vrx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${VRX_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  vrx_use_pch(bench_${name})
endfunction()
