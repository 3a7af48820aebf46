# Helpers that give every package the same shape:
#   vrx_library(<pkg> SOURCES ... [DEPS ...])   -> library vrx_<pkg>
#   vrx_test(<pkg> SOURCES ... [DEPS ...])      -> test binary vrx_<pkg>_test
#   vrx_program(<name> SOURCES ... [DEPS ...])  -> executable <name>

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Without this sloppiness ccache declines every compile that uses one of
  # the precompiled headers below, which is nearly all of them.
  set(VRX_CCACHE ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${VRX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VRX_CCACHE})
endif()

set(VRX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Precompiled headers: the standard library, fmt and Boost.Asio for every
# target (cmake/pch.h), and the test framework besides for the test binaries
# (cmake/pch_test.h). A header's image is usable only by files compiled with
# its flags, so the libraries the fuzz targets reach, which carry the fuzzer's
# hooks, and the fuzz targets themselves share a third image built with
# those flags (vrx_pch_fuzz).
option(VRX_PCH "compile with the precompiled headers" ON)

function(vrx_setup_pch)
  add_library(vrx_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
  target_compile_options(vrx_pch PRIVATE ${VRX_WARNINGS})
  target_include_directories(vrx_pch PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vrx_pch PUBLIC Boost::headers ${VRX_FMT} Threads::Threads)
  if(NOT VRX_PCH)
    return()
  endif()
  target_precompile_headers(vrx_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
  if(VRX_TESTS)
    add_library(vrx_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
    target_compile_options(vrx_pch_test PRIVATE ${VRX_WARNINGS})
    target_link_libraries(vrx_pch_test PUBLIC vrx_pch GTest::gmock GTest::gtest)
    target_precompile_headers(vrx_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)
  endif()
  if(VRX_FUZZ)
    add_library(vrx_pch_fuzz STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
    target_compile_options(vrx_pch_fuzz PRIVATE ${VRX_WARNINGS} ${VRX_FUZZ_FLAGS})
    target_link_libraries(vrx_pch_fuzz PUBLIC vrx_pch)
    target_precompile_headers(vrx_pch_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
  endif()
endfunction()

# vrx_use_pch(<target> [<image>]): <image> is vrx_pch (the default),
# vrx_pch_test or vrx_pch_fuzz.
function(vrx_use_pch target)
  if(NOT VRX_PCH)
    return()
  endif()
  get_target_property(optimized ${target} VRX_OPTIMIZED)
  if(optimized)
    return()
  endif()
  set(image vrx_pch)
  if(ARGC GREATER 1)
    set(image ${ARGV1})
  endif()
  set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${image})
  # REUSE_FROM needs the image built first, and the image's target holds
  # nothing else the user would link.
  add_dependencies(${target} ${image})
endfunction()

# Every target but the fuzz targets: CI builds these first and runs the tests,
# and builds the fuzz targets later, while other tests leave the processor idle.
add_custom_target(all_but_fuzzers)

# OPTIMIZED: the builds at -O0 (the sanitizer presets) compile the library at
# -O1, without the precompiled headers, whose images are -O0 and serve only
# files compiled alike. For single-threaded code the tests drive hard: the
# congestion model under the path simulator ran about 100 times slower at
# -O0 with the sanitizers than in release, mostly in calls to accessors that
# -O1 inlines.
function(vrx_library pkg)
  cmake_parse_arguments(A "OPTIMIZED" "" "SOURCES;DEPS" ${ARGN})
  add_library(vrx_${pkg} STATIC ${A_SOURCES})
  add_dependencies(all_but_fuzzers vrx_${pkg})
  target_include_directories(vrx_${pkg} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vrx_${pkg} PRIVATE ${VRX_WARNINGS})
  if(A_OPTIMIZED AND CMAKE_CXX_FLAGS MATCHES "-O0")
    target_compile_options(vrx_${pkg} PRIVATE -O1)
    set_property(TARGET vrx_${pkg} PROPERTY VRX_OPTIMIZED ON)
  endif()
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
  add_dependencies(all_but_fuzzers vrx_${name}_test)
  target_compile_options(vrx_${name}_test PRIVATE ${VRX_WARNINGS})
  target_link_libraries(vrx_${name}_test PRIVATE vrx_${pkg} ${A_DEPS}
                        GTest::gmock GTest::gtest GTest::gtest_main)
  vrx_use_pch(vrx_${name}_test vrx_pch_test)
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
  vrx_use_pch(fuzz_${name} vrx_pch_fuzz)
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
    vrx_use_pch(${lib} vrx_pch_fuzz)
  endforeach()
endfunction()

function(vrx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  add_dependencies(all_but_fuzzers ${name})
  target_compile_options(${name} PRIVATE ${VRX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  vrx_use_pch(${name})
endfunction()

# vrx_bench(<name> SOURCES ... DEPS ...) -> bench_<name> (Google Benchmark).
function(vrx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  add_dependencies(all_but_fuzzers bench_${name})
  target_compile_options(bench_${name} PRIVATE ${VRX_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  vrx_use_pch(bench_${name})
endfunction()
