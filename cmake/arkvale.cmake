# Helpers shared by every module's CMakeLists.txt.
#
# Naming: the library of module directory a/b is the target arkvale_a_b.

# With ARKVALE_PCH, every test program reuses one precompiled header of the heavy headers
# the tests share (GoogleTest, GoogleMock, nlohmann json, fmt, the standard library): they
# take a third of each test file's compile time. The test sources still include what they
# use; scripts/lint checks them without the header.
if(ARKVALE_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/arkvale_test_pch.cpp "// Carries the tests' precompiled header.\n")
  add_library(arkvale_test_pch OBJECT ${CMAKE_BINARY_DIR}/arkvale_test_pch.cpp)
  target_link_libraries(arkvale_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json
                                                 Threads::Threads)
  target_compile_options(arkvale_test_pch PRIVATE -pthread)
  target_precompile_headers(arkvale_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
                            <fmt/format.h>)
endif()

function(arkvale_use_test_pch name)
  if(ARKVALE_PCH)
    # The header was built with fmt's definitions and -pthread (which RE2 brings to some
    # programs and not others); a program must see the same definitions.
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM arkvale_test_pch)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # With the header, GCC 12 inlines differently and reports out-of-bounds, overflowing and overreading copies inside
      # libstdc++'s strings that cannot happen (strings of 1 MiB in an initializer list).
      target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
  endif()
endfunction()

# arkvale_unit_test(NAME SOURCES... LIBS ...)
# A GoogleTest program whose cases are registered with CTest one by one (label "unit").
function(arkvale_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  arkvale_use_test_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endfunction()

# arkvale_integration_test(NAME [ONE_TEST] SOURCES... LIBS ... [LABELS ...])
# A GoogleTest program that needs the local test cluster. CTest starts one cluster per run
# (fixture "test_cluster") and passes its state directory in ARKVALE_TEST_CLUSTER; the
# directory holds admin.kubeconfig, cert.kubeconfig, exec.kubeconfig and restricted.kubeconfig.
# Each case is a CTest test of its own; with ONE_TEST the program is one CTest test that runs
# all its cases, for cases that share a costly fixture (a cluster of their own seeded with
# thousands of objects). LABELS are added to "integration" (heavy: fault and scale tests,
# which run in the normal build only).
function(arkvale_integration_test name)
  cmake_parse_arguments(ARG "ONE_TEST" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  arkvale_use_test_pch(${name})
  set(labels integration ${ARG_LABELS})
  if(ARG_ONE_TEST)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${labels}"
      FIXTURES_REQUIRED test_cluster
      ENVIRONMENT "ARKVALE_TEST_CLUSTER=${ARKVALE_TEST_CLUSTER_DIR}"
      TIMEOUT 1500)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS integration
                 FIXTURES_REQUIRED test_cluster
                 ENVIRONMENT "ARKVALE_TEST_CLUSTER=${ARKVALE_TEST_CLUSTER_DIR}")
    if(ARG_LABELS)
      # A list cannot pass through the discovery's PROPERTIES: the discovered cases get their
      # labels from a script that CTest runs after the discovery's.
      set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${labels_script}
        "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    endif()
  endif()
endfunction()

# State directory of the cluster that the integration tests share.
set(ARKVALE_TEST_CLUSTER_DIR ${CMAKE_BINARY_DIR}/test-cluster CACHE INTERNAL "")

# State directory of the object store that the object storage tests share.
set(ARKVALE_TEST_OBJECTSTORE_DIR ${CMAKE_BINARY_DIR}/test-objectstore CACHE INTERNAL "")

# arkvale_objectstore_test(NAME [CLUSTER] SOURCES... LIBS ...)
# A GoogleTest program that needs the local object store (fixture "test_objectstore", its
# directory in ARKVALE_TEST_OBJECTSTORE) and, with CLUSTER, the local test cluster too. One
# CTest test runs all its cases (they share the store); labels "integration" and
# "objectstore". ARKVALE_SOURCE_DIR is defined for the program.
function(arkvale_objectstore_test name)
  cmake_parse_arguments(ARG "CLUSTER" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE ARKVALE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  arkvale_use_test_pch(${name})
  set(fixtures test_objectstore)
  set(env "ARKVALE_TEST_OBJECTSTORE=${ARKVALE_TEST_OBJECTSTORE_DIR}")
  if(ARG_CLUSTER)
    list(APPEND fixtures test_cluster)
    list(APPEND env "ARKVALE_TEST_CLUSTER=${ARKVALE_TEST_CLUSTER_DIR}")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "integration;objectstore" FIXTURES_REQUIRED "${fixtures}" ENVIRONMENT "${env}" TIMEOUT 1500)
endfunction()
