# agg_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#          [STACK])
#
# One GoogleTest binary per call, registered as one CTest test.
#   LABELS: unit (run again under ASan+UBSan), concurrency (run again under
#           TSan), integration (needs the local stack).
#   STACK:  the test needs the local stack fixture (scripts/stack up/down).
# Every test target is also attached to the umbrella targets unit-tests /
# concurrency-tests so sanitizer builds compile only what they run.
add_custom_target(unit-tests)
add_custom_target(concurrency-tests)

function(agg_test)
  cmake_parse_arguments(T "STACK" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}"
                       ENVIRONMENT "AGG_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_STACK)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED stack RESOURCE_LOCK stack)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit-tests ${T_NAME})
  endif()
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency-tests ${T_NAME})
  endif()
endfunction()
