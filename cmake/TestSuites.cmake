# One CTest test per GoogleTest suite rather than per test: each test process pays the sanitized
# program's start and its leak check at the end (and the app's tests their own desktop), which
# cost more than most tests themselves. The suites are listed when the tests run, from the
# built executable; a suite runs as one process through run-test-suite, named <target>.<suite>
# (two executables may hold suites of one name).
#
#   vesk_add_test_suites(target [COSTS suite seconds ...] [PARTS suite count ...])
#
# COSTS: the suites known to run long, so that CTest starts them first when it has no timings of
# its own yet (a clean build) and none of them is left to finish alone at the end.
# PARTS: a long suite that divides its own work: it runs as `count` tests side by side, named
# <target>.<suite>.<k>of<count>, each with VESK_TEST_PART=k/count in its environment (the suite
# reads it; one that doesn't would run whole in each). A suite's cost applies to each part.
set(VESK_TEST_SUITE_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-test-suite)
set(VESK_TEST_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

function(vesk_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COSTS;PARTS")
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(exe "$<TARGET_FILE:${target}>")
  # "suite=count" words for the lister.
  set(parts "")
  while(arg_PARTS)
    list(POP_FRONT arg_PARTS suite count)
    string(APPEND parts " [==[${suite}=${count}]==]")
    set(parts_of_${suite} ${count})
  endwhile()
  set(costs "")
  while(arg_COSTS)
    list(POP_FRONT arg_COSTS suite seconds)
    set(names ${target}.${suite})
    if(DEFINED parts_of_${suite})
      set(names "")
      foreach(k RANGE 1 ${parts_of_${suite}})
        list(APPEND names ${target}.${suite}.${k}of${parts_of_${suite}})
      endforeach()
    endif()
    foreach(name IN LISTS names)
      string(APPEND costs "set_tests_properties([==[${name}]==] PROPERTIES COST ${seconds})\n")
    endforeach()
  endwhile()
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS \"${exe}\")
  if(NOT EXISTS \"${list_file}\" OR NOT \"${list_file}\" IS_NEWER_THAN \"${exe}\" OR
     NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include(\"${VESK_TEST_SUITE_LISTER}\")
    vesk_list_test_suites(\"${exe}\" ${target} \"${list_file}\" \"${VESK_TEST_SUITE_RUNNER}\" \"${CMAKE_CURRENT_BINARY_DIR}\"${parts})
  endif()
  include(\"${list_file}\")
${costs}else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
