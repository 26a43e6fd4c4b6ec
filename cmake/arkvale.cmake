# Helpers shared by every module's CMakeLists.txt.
#
# Naming: the library of module directory a/b is the target arkvale_a_b.

# arkvale_unit_test(NAME SOURCES... LIBS ...)
# A GoogleTest program whose cases are registered with CTest one by one (label "unit").
function(arkvale_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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
