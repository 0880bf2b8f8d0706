# Conventions for the library areas (the four qutils areas and the programs' own libraries):
#   <area>/**/*.cpp                      library sources (not under tests/, bench/ or fuzz/)
#   <area>/**/tests/**/<name>_test.cpp   one test program each, target <prefix>_<name>_test for <area>/tests/,
#                                        else <prefix>_<folders>_<name>_test with the folders between the area
#                                        and the file, less "tests", joined by '_' (a/tests/b/x_test.cpp: a_b);
#                                        "// ctest-labels: a;b" in the file sets labels;
#                                        "// ctest-timeout: N" sets the time limit in seconds (default 300);
#                                        each "// ctest-env: <suffix> VAR=value !VAR ..." line adds a run of the
#                                        program named <target>_<suffix> with those variables set (!VAR: unset);
#                                        "// test-optimize: N" compiles the file at -ON in the sanitizer
#                                        build (where test code is at -O0), for checks that run long there;
#                                        "// test-clones: 1" links the clone checks (qutils_clonetest,
#                                        core/tests/clones/clonetest.h), which run each run-time picked clone
#   <area>/**/tests/**/other .cpp        test support code linked into the area's tests
#   <area>/tests/modules/                loadable modules the tests need; modules.cmake there makes them
#   <area>/tests/clones/                 a library of its own (libs/qutils/CMakeLists.txt makes it)
#   <area>/bench/<name>.cpp              Google Benchmark programs, never run by ctest
#   <area>/fuzz/<name>.cpp               libFuzzer targets, seeds in <area>/fuzz/corpus/<name>/
# A test or benchmark that includes an <opencv2/...> header (inside #ifdef QUTILS_HAVE_OPENCV) is
# linked with OpenCV's core and imgproc (and calib3d or imgcodecs when it includes those) and gets QUTILS_HAVE_OPENCV=1 when OpenCV is installed.
# Labels with a meaning for scripts/test: "display" (run apart, under Xvfb, one at a time),
# "threads" (also built and run with ThreadSanitizer), "opencl" (needs the OpenCL runtime).
# Each function takes an optional "LIBS a b ..." list of further libraries to link besides qutils;
# qutils_add_tests also "PCH <a.h> ...": headers its programs share, precompiled with the common ones.

set_property(GLOBAL PROPERTY QUTILS_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY QUTILS_TEST_LABELS "")

function(qutils_area_sources area out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${area}/*.cpp ${area}/*.c)
  set(result "")
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${area} ${f})
    if(NOT rel MATCHES "(^|/)(tests|bench|fuzz)/")
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Warns about every .cpp under a <kind>/ folder of the area that is not <area>/<kind>/<name>.cpp,
# so that a misplaced benchmark or fuzz target is not dropped without a word.
function(qutils_warn_misplaced area kind)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${area}/*.cpp ${area}/*.c)
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${area} ${f})
    if(rel MATCHES "(^|/)${kind}/" AND NOT rel MATCHES "^${kind}/[^/]+$" AND NOT rel MATCHES "(^|/)tests/")
      message(WARNING "${f}: not built; ${kind} sources belong directly in ${area}/${kind}/")
    endif()
  endforeach()
endfunction()

# Reads the value of a "// <key>: value" line of a source file into out (empty when absent).
function(qutils_file_directive file key out)
  file(STRINGS ${file} lines REGEX "^// ${key}: " LIMIT_COUNT 1)
  set(value "")
  if(lines)
    string(REGEX REPLACE "^// ${key}: *" "" value "${lines}")
    string(STRIP "${value}" value)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# OpenCV as a comparison peer for the tests and benchmarks that include it; never for a library.
function(qutils_link_opencv_if_used target file)
  file(STRINGS ${file} cv_lines REGEX "^#include <opencv2/" LIMIT_COUNT 1)
  if(cv_lines)
    find_package(OpenCV QUIET COMPONENTS core imgproc)
    if(OpenCV_FOUND)
      target_link_libraries(${target} PRIVATE opencv_core opencv_imgproc)
      target_include_directories(${target} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
      target_compile_definitions(${target} PRIVATE QUTILS_HAVE_OPENCV=1)
      file(STRINGS ${file} calib_lines REGEX "^#include <opencv2/calib3d" LIMIT_COUNT 1)
      if(calib_lines)
        target_link_libraries(${target} PRIVATE opencv_calib3d)
      endif()
      file(STRINGS ${file} photo_lines REGEX "^#include <opencv2/photo" LIMIT_COUNT 1)
      if(photo_lines)
        target_link_libraries(${target} PRIVATE opencv_photo)
      endif()
      file(STRINGS ${file} codec_lines REGEX "^#include <opencv2/imgcodecs" LIMIT_COUNT 1)
      if(codec_lines)
        target_link_libraries(${target} PRIVATE opencv_imgcodecs)
      endif()
    endif()
  endif()
endfunction()

# The sanitizer build compiles the test programs' own code without optimisation (half its build
# time; the code under test keeps the build's flags), and the fuzzer's coverage stays out of the tests
# and their support code.
function(qutils_test_code_flags target kind)
  if(QUTILS_SANITIZE AND kind STREQUAL "program")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(QUTILS_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# The tests labelled "opencl" of a folder, the program ones included, take one lock: each one's
# PoCL device runs on every core and compiles its kernels into the run's one cache. In the
# sanitizer build their allocations are unwound without frame pointers, which PoCL and LLVM lack,
# so that the suppressions of what PoCL keeps can name its functions (scripts/lsan.supp); twelve
# frames reach them and cost little more than the frame-pointer walk.
function(qutils_lock_opencl_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    # A label list from ctest-labels comes as one label, "display;opencl".
    if(labels MATCHES "(^|;)opencl(;|$)")
      set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK opencl)
      if(QUTILS_SANITIZE)
        set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                     "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0:malloc_context_size=12")
      endif()
    endif()
  endforeach()
endfunction()

# The headers most test programs include, precompiled once per qutils_add_tests call: its test
# programs share their flags, so one precompiled header serves them all.
set(QUTILS_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <memory> <string> <vector>)

# Libraries, definitions and flags of a test program of qutils_add_tests (and of its precompiled
# header's program); sees ARG_LIBS, support and prefix there.
macro(qutils_test_program_setup target)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} qutils GTest::gtest GTest::gtest_main GTest::gmock)
  if(support)
    target_link_libraries(${target} PRIVATE ${prefix}_testsupport)
  endif()
  target_compile_definitions(${target} PRIVATE QUTILS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  qutils_test_code_flags(${target} program)
endmacro()

function(qutils_add_tests area prefix)
  if(NOT QUTILS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;PCH" ${ARGN})
  find_package(GTest REQUIRED)
  get_property(lock_scheduled DIRECTORY PROPERTY QUTILS_OPENCL_LOCK)
  if(NOT lock_scheduled)
    set_property(DIRECTORY PROPERTY QUTILS_OPENCL_LOCK TRUE)
    cmake_language(DEFER CALL qutils_lock_opencl_tests)
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${area}/*.cpp)
  set(tests "")
  set(support "")
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${area} ${f})
    if(rel MATCHES "^tests/(modules|clones)/")
      continue()
    endif()
    if(rel MATCHES "(^|/)tests/")
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND support ${f})
      endif()
    endif()
  endforeach()
  if(support)
    add_library(${prefix}_testsupport STATIC ${support})
    target_link_libraries(${prefix}_testsupport PUBLIC ${ARG_LIBS} qutils GTest::gtest)
    target_compile_definitions(${prefix}_testsupport PUBLIC QUTILS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    qutils_test_code_flags(${prefix}_testsupport support)
  endif()
  set(pch "")
  if(QUTILS_PCH AND tests)
    # A program of an empty source (and GoogleTest's main) holds the precompiled header, with the
    # programs' flags; the other programs depend on it, so it is built only for them.
    set(pch ${prefix}_testpch)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${pch}.cpp CONTENT "")
    add_executable(${pch} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/${pch}.cpp)
    qutils_test_program_setup(${pch})
    target_precompile_headers(${pch} PRIVATE ${QUTILS_TEST_PCH_HEADERS} ${ARG_PCH})
  endif()
  foreach(f IN LISTS tests)
    get_filename_component(name ${f} NAME_WE)
    # The folders between the area and the file, less "tests", become part of the name.
    file(RELATIVE_PATH rel ${area} ${f})
    get_filename_component(sub "${rel}" DIRECTORY)
    string(REPLACE "/" ";" parts "${sub}")
    list(REMOVE_ITEM parts tests)
    string(REPLACE ";" "_" sub "${parts}")
    if(sub STREQUAL "")
      set(target ${prefix}_${name})
    else()
      set(target ${prefix}_${sub}_${name})
    endif()
    add_executable(${target} ${f})
    qutils_test_program_setup(${target})
    qutils_file_directive(${f} test-optimize level)
    if(NOT level MATCHES "^[0-3]?$")
      message(FATAL_ERROR "${f}: test-optimize wants a level 0 to 3, not '${level}'")
    elseif(NOT level STREQUAL "" AND QUTILS_SANITIZE)
      # Its own optimisation level, so not the shared precompiled header.
      target_compile_options(${target} PRIVATE -O${level})
    elseif(pch)
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endif()
    qutils_link_opencv_if_used(${target} ${f})
    qutils_file_directive(${f} test-clones clones)
    if(clones STREQUAL "1")
      target_link_libraries(${target} PRIVATE qutils_clonetest)
      if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
        # The resolvers' processor model is cut down for the child that runs each clone.
        target_link_options(${target} PRIVATE -Wl,--wrap=__cpu_indicator_init)
      endif()
    elseif(NOT clones STREQUAL "")
      message(FATAL_ERROR "${f}: test-clones wants 1, not '${clones}'")
    endif()
    qutils_file_directive(${f} ctest-labels labels)
    qutils_file_directive(${f} ctest-timeout timeout)
    if(timeout STREQUAL "")
      set(timeout 300)
    elseif(NOT timeout MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${f}: ctest-timeout wants a number of seconds, not '${timeout}'")
    endif()
    set(runs ${target})
    add_test(NAME ${target} COMMAND ${target})
    file(STRINGS ${f} env_lines REGEX "^// ctest-env: ")
    foreach(line IN LISTS env_lines)
      string(REGEX REPLACE "^// ctest-env: *" "" spec "${line}")
      separate_arguments(words UNIX_COMMAND "${spec}")
      list(POP_FRONT words suffix)
      set(mods "")
      foreach(word IN LISTS words)
        if(word MATCHES "^!(.+)$")
          list(APPEND mods "${CMAKE_MATCH_1}=unset:")
        elseif(word MATCHES "^([^=]+)=(.*)$")
          list(APPEND mods "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
        endif()
      endforeach()
      add_test(NAME ${target}_${suffix} COMMAND ${target})
      set_tests_properties(${target}_${suffix} PROPERTIES ENVIRONMENT_MODIFICATION "${mods}")
      list(APPEND runs ${target}_${suffix})
    endforeach()
    foreach(run IN LISTS runs)
      set_tests_properties(${run} PROPERTIES TIMEOUT ${timeout})
      if(NOT labels STREQUAL "")
        set_tests_properties(${run} PROPERTIES LABELS "${labels}")
      endif()
    endforeach()
    string(REPLACE ";" "," label_text "${labels}")
    set_property(GLOBAL APPEND PROPERTY QUTILS_TEST_LABELS "${target}|${label_text}")
  endforeach()
  # Sees `area`, `prefix` and the test targets made above.
  if(EXISTS ${area}/tests/modules/modules.cmake)
    include(${area}/tests/modules/modules.cmake)
  endif()
endfunction()

function(qutils_add_benchmarks area prefix)
  qutils_warn_misplaced(${area} bench)
  if(NOT QUTILS_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${area}/bench/*.cpp)
  foreach(f IN LISTS benches)
    get_filename_component(name ${f} NAME_WE)
    add_executable(${prefix}_bench_${name} ${f})
    # "// bench-main: own": a timed program of its own (a peer for a bench script), no Google Benchmark.
    qutils_file_directive(${f} bench-main own_main)
    if(own_main STREQUAL "own")
      target_link_libraries(${prefix}_bench_${name} PRIVATE ${ARG_LIBS} qutils)
      continue()
    endif()
    target_link_libraries(${prefix}_bench_${name} PRIVATE ${ARG_LIBS} qutils benchmark::benchmark benchmark::benchmark_main)
    qutils_link_opencv_if_used(${prefix}_bench_${name} ${f})
    # Benchmarks that compare against OpenMP include <omp.h>; they build without the peer when it is missing.
    file(STRINGS ${f} omp_lines REGEX "^#include <omp\\.h>" LIMIT_COUNT 1)
    if(omp_lines)
      find_package(OpenMP QUIET COMPONENTS CXX)
      if(OpenMP_CXX_FOUND)
        target_link_libraries(${prefix}_bench_${name} PRIVATE OpenMP::OpenMP_CXX)
        target_compile_definitions(${prefix}_bench_${name} PRIVATE QUTILS_BENCH_OPENMP=1)
      endif()
    endif()
  endforeach()
endfunction()

function(qutils_add_fuzzers area)
  qutils_warn_misplaced(${area} fuzz)
  if(NOT QUTILS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${area}/fuzz/*.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qutils)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QUTILS_FUZZ_TARGETS "$<TARGET_FILE:${name}>|${area}/fuzz/corpus/${name}")
  endforeach()
endfunction()

# A program's own static library from one folder by the same conventions: sources, include/ as its
# public include folder, tests, benchmarks and fuzz targets. LIBS: further libraries it links.
function(qutils_add_area_library target area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  qutils_area_sources(${area} srcs)
  add_library(${target} STATIC ${srcs})
  if(EXISTS ${area}/include)
    target_include_directories(${target} PUBLIC ${area}/include)
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} qutils)
  # The programs' tests share the core's test helpers (scratch folders, environment guards).
  set(test_libs ${target})
  if(TARGET core_testsupport)
    list(APPEND test_libs core_testsupport)
  endif()
  qutils_add_tests(${area} ${target} LIBS ${test_libs})
  qutils_add_benchmarks(${area} ${target} LIBS ${target})
  qutils_add_fuzzers(${area} LIBS ${target})
endfunction()

# Writes <build>/fuzz_targets.txt, one "binary|seed folder" line per fuzz target, and
# <build>/test_targets.txt, one "test target|label,label" line per test program, for scripts/test.
function(qutils_write_target_lists)
  get_property(list GLOBAL PROPERTY QUTILS_FUZZ_TARGETS)
  string(REPLACE ";" "\n" text "${list}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
  get_property(tests GLOBAL PROPERTY QUTILS_TEST_LABELS)
  string(REPLACE ";" "\n" text "${tests}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_targets.txt CONTENT "${text}\n")
endfunction()
