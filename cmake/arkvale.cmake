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

# arkvale_integration_test(NAME SOURCES... LIBS ... [LABELS ...])
# A GoogleTest program that needs the local test cluster. CTest starts one cluster per run
# (fixture "test_cluster") and passes its state directory in ARKVALE_TEST_CLUSTER; the
# directory holds admin.kubeconfig, cert.kubeconfig, exec.kubeconfig and restricted.kubeconfig.
# LABELS are added to "integration" (heavy: fault and scale tests, normal build only).
function(arkvale_integration_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  list(JOIN ARG_LABELS ";" extra_labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "integration;${extra_labels}"
               FIXTURES_REQUIRED test_cluster
               ENVIRONMENT "ARKVALE_TEST_CLUSTER=${ARKVALE_TEST_CLUSTER_DIR}")
endfunction()

# State directory of the cluster that the integration tests share.
set(ARKVALE_TEST_CLUSTER_DIR ${CMAKE_BINARY_DIR}/test-cluster CACHE INTERNAL "")
