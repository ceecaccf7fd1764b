# Helpers shared by the libraries and programs.
#
# Libraries are shared objects: every static initializer in them (log categories, factory
# registrations) runs when the library is loaded, whatever the consumer references.

# Every library keeps one folder per subsystem under inc/, src/ and test/. Includes name the
# header alone ("TwLog.h"), never its folder: each folder is on the include path, and header
# names are unique across the tree (scripts/check-layering checks both that and the order in
# which folders may include each other).

# quillow_subdirs(OUT DIR): DIR itself when it holds files, and each folder directly inside it.
function(quillow_subdirs out dir)
  set(dirs "")
  file(GLOB files LIST_DIRECTORIES false ${dir}/*)
  if(files)
    list(APPEND dirs ${dir})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      list(APPEND dirs ${child})
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Precompiled headers: the standard headers that nearly every file of the libraries reaches
# through the logging and record headers, and GoogleTest for the test programs (about 90,000
# lines in every test file otherwise). Only headers that change with the toolchain go here, so
# an edit of the project's own headers never rebuilds them. QUILLOW_PCH=OFF builds without.
option(QUILLOW_PCH "Build with precompiled headers" ON)
set(QUILLOW_PCH_STD <algorithm> <atomic> <cstdint> <functional> <map> <memory> <mutex> <set>
    <sstream> <string> <unordered_map> <vector>)

# quillow_library(NAME [DEPS ...]): a shared library from src/**/*.cpp with the inc/ folders public.
function(quillow_library name)
  cmake_parse_arguments(Q "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} SHARED ${srcs})
  quillow_subdirs(inc_dirs ${CMAKE_CURRENT_SOURCE_DIR}/inc)
  quillow_subdirs(src_dirs ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(${name} PUBLIC ${inc_dirs} PRIVATE ${src_dirs})
  if(QUILLOW_PCH)
    target_precompile_headers(${name} PRIVATE ${QUILLOW_PCH_STD})
  endif()
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
endfunction()

# quillow_matching_test_files(OUT SUPPORT_REGEX FILE...): every file when
# QUILLOW_TEST_FILES_MATCHING is empty; otherwise only the test files whose text matches it (and
# those whose path matches SUPPORT_REGEX: the support folders they build on), so that the
# ThreadSanitizer configuration builds just the thread-safety tests that it runs.
function(quillow_matching_test_files out support)
  set(kept)
  foreach(src ${ARGN})
    if(NOT QUILLOW_TEST_FILES_MATCHING OR src MATCHES "${support}")
      list(APPEND kept ${src})
    else()
      file(STRINGS ${src} hits REGEX "${QUILLOW_TEST_FILES_MATCHING}" LIMIT_COUNT 1)
      if(hits)
        list(APPEND kept ${src})
      endif()
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# quillow_tests(NAME LABEL [DEPS ...]): one GoogleTest executable from test/**/*.cpp, labelled.
function(quillow_tests name label)
  if(NOT QUILLOW_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  quillow_matching_test_files(srcs "/test/support/" ${srcs})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  quillow_subdirs(src_dirs ${CMAKE_CURRENT_SOURCE_DIR}/src)
  quillow_subdirs(test_dirs ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_include_directories(${name} PRIVATE ${src_dirs} ${test_dirs})
  if(QUILLOW_PCH)
    target_precompile_headers(${name} PRIVATE ${QUILLOW_PCH_STD} <gtest/gtest.h>)
  endif()
  # The tests' own code is compiled without optimization: most of its compile time goes into
  # optimizing and describing the code that GoogleTest's macros expand to, not into the tests'
  # speed (the work the tests measure runs in the libraries, which keep the build type's flags).
  # Measured under the sanitizers: half the compile time of a test file, the same run time of the
  # whole suite. Line tables stay, for stack traces and sanitizer reports.
  target_compile_options(${name} PRIVATE -O0 -g1)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # One CTest test per GoogleTest suite, listed when CTest runs (cmake/QuillowSuiteTests.cmake).
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  set(env "QUILLOW_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};QT_QPA_PLATFORM=offscreen")
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(exe [==[$<TARGET_FILE:${name}>]==])
set(suites [==[${suites_file}]==])
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${suites}\" OR NOT \"\${suites}\" IS_NEWER_THAN \"\${exe}\"
     OR NOT \"\${suites}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    execute_process(COMMAND [==[${CMAKE_COMMAND}]==]
      -D \"TEST_EXECUTABLE=\${exe}\"
      -D [==[TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}]==]
      -D [==[TEST_LABEL=${label}]==]
      -D [==[TEST_ENVIRONMENT=${env}]==]
      -D \"CTEST_FILE=\${suites}\"
      -P [==[${PROJECT_SOURCE_DIR}/cmake/QuillowSuiteTests.cmake]==]
      RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
      message(FATAL_ERROR \"listing the suites of \${exe} failed\")
    endif()
  endif()
  include(\"\${suites}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
