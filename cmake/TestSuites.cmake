# One CTest test per GoogleTest suite rather than per test: each test process pays the sanitized
# program's start and its leak check at the end (and the app's tests their own desktop), which
# cost more than most tests themselves. The suites are listed when the tests run, from the
# built executable; a suite runs as one process through run-test-suite, named <target>.<suite>
# (two executables may hold suites of one name).
#
#   vesk_add_test_suites(target [COSTS suite seconds ...])
#
# COSTS: the suites known to run long, so that CTest starts them first when it has no timings of
# its own yet (a clean build) and none of them is left to finish alone at the end.
set(VESK_TEST_SUITE_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-test-suite)
set(VESK_TEST_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

function(vesk_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COSTS")
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(exe "$<TARGET_FILE:${target}>")
  set(costs "")
  while(arg_COSTS)
    list(POP_FRONT arg_COSTS suite seconds)
    string(APPEND costs "set_tests_properties([==[${target}.${suite}]==] PROPERTIES COST ${seconds})\n")
  endwhile()
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS \"${exe}\")
  if(NOT EXISTS \"${list_file}\" OR NOT \"${list_file}\" IS_NEWER_THAN \"${exe}\" OR
     NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include(\"${VESK_TEST_SUITE_LISTER}\")
    vesk_list_test_suites(\"${exe}\" ${target} \"${list_file}\" \"${VESK_TEST_SUITE_RUNNER}\" \"${CMAKE_CURRENT_BINARY_DIR}\")
  endif()
  include(\"${list_file}\")
${costs}else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
