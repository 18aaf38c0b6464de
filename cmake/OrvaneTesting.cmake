include(GoogleTest)

# orvane_add_tests(<name>
#     SOURCES <files...>
#     LIBS <libraries...>
#     [QT]                      # main creates a QApplication on the offscreen platform
#     [LABELS <labels...>])     # every suite gets its module label; add "slow", "timing"
#
# Each test case becomes its own CTest test (discovered before the run), so
# `ctest -j` runs cases in parallel and every case gets a fresh temporary HOME.
function(orvane_add_tests name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orvane_target_defaults(${name})
  if(T_QT)
    target_link_libraries(${name} PRIVATE orvane_test_main_qt)
  else()
    target_link_libraries(${name} PRIVATE orvane_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/tests)
  # A list must reach the discovered tests' properties as one value.
  string(REPLACE ";" "\\;" _labels "${T_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 300
               ENVIRONMENT "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
