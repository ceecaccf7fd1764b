# Helpers shared by the libraries and programs.
#
# Libraries are shared objects: every static initializer in them (log categories, factory
# registrations) runs when the library is loaded, whatever the consumer references.

# quillow_library(NAME DIR [DEPS ...]): a shared library from DIR/src/*.cpp with DIR/inc public.
function(quillow_library name)
  cmake_parse_arguments(Q "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
endfunction()

# quillow_tests(NAME LABEL [DEPS ...]): one GoogleTest executable from test/*.cpp, labelled.
function(quillow_tests name label)
  if(NOT QUILLOW_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label}
    ENVIRONMENT "QUILLOW_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()
