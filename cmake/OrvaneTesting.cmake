include(GoogleTest)

# orvane_add_tests(<name>
#     SOURCES <files...>
#     LIBS <libraries...>
#     [QT]                      # main creates a QApplication on the offscreen platform
#     [LABELS <labels...>]      # every suite gets its module label; add "slow", "timing"
#     [ENV <NAME=value...>])    # further environment of every case
#
# Each test case becomes its own CTest test (discovered before the run), so
# `ctest -j` runs cases in parallel and every case gets a fresh temporary HOME.
function(orvane_add_tests name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orvane_target_defaults(${name})
  if(T_QT)
    target_link_libraries(${name} PRIVATE orvane_test_main_qt)
  else()
    target_link_libraries(${name} PRIVATE orvane_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300)
  # Labels and environment are set once the cases are known: a list value
  # does not survive the discovery's own property passing (its second item
  # would turn into a property name).
  # Timing assertions run alone: a parallel suite on a busy machine would
  # measure the neighbours, not the code.
  set(_serial "")
  if("timing" IN_LIST T_LABELS)
    set(_serial " RUN_SERIAL TRUE")
  endif()
  set(_env "ORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  foreach(_e IN LISTS T_ENV)
    string(APPEND _env ";${_e}")
  endforeach()
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"${_serial}\n    ENVIRONMENT \"${_env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
endfunction()
