# Run by CTest (through the test program's include file, see quillow_tests): lists the test
# program's GoogleTest suites and writes one CTest test per suite into CTEST_FILE.
#
# A test program started under the sanitizers spends about a third of a second mapping and
# relocating itself before its first test, so a CTest test per GoogleTest test spent most of the
# suite's time starting processes. One process per suite keeps the failing suite's name in
# CTest's report, and GoogleTest's own output names the failing test. A test that skips itself
# leaves its suite passing (no skip expression: it would mark a suite with a failure skipped).
#
# Variables: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABEL, TEST_ENVIRONMENT (a list), CTEST_FILE.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE listing_rc
  TIMEOUT 60)
if(NOT listing_rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${listing_rc}):\n${listing}\n${listing_err}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # A suite line starts in column 0 and ends its name with a dot; typed and parameterized suites
  # add "  # TypeParam = ..." after it. Test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(env_args)
foreach(entry IN LISTS TEST_ENVIRONMENT)
  string(APPEND env_args " [==[${entry}]==]")
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  string(APPEND content
    "add_test([=[${suite}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " LABELS [==[${TEST_LABEL}]==] ENVIRONMENT${env_args})\n")
endforeach()
if(NOT suites)
  string(APPEND content "add_test([=[${TEST_LABEL}_NO_TESTS]=] ${TEST_LABEL}_NO_TESTS)\n")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
