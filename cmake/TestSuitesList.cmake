# Run by CTest (see TestSuites.cmake): writes list_file with one test per suite of exe, named
# <target>.<suite>, or one per part of a suite given as "suite=count" after workdir.
function(vesk_list_test_suites exe target list_file runner workdir)
  foreach(word IN LISTS ARGN)
    string(REPLACE "=" ";" word "${word}")
    list(GET word 0 suite)
    list(GET word 1 parts_of_${suite})
  endforeach()
  execute_process(COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}" TIMEOUT 60
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${exe} failed (${status}):\n${out}\n${err}")
  endif()
  # Parameter comments may hold list separators and brackets: neither matters to a suite's name.
  string(REGEX REPLACE "[][;]" "_" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(text "")
  foreach(line IN LISTS lines)
    # "Suite." (a typed suite's line goes on with "  # TypeParam = ..."); tests are indented.
    if(NOT line MATCHES "^([^ ]+)\\.(  #.*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    if(NOT DEFINED parts_of_${suite})
      string(APPEND text
        "add_test([==[${target}.${suite}]==] \"${runner}\" \"${exe}\" [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${target}.${suite}]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\" SKIP_RETURN_CODE 77)\n")
      continue()
    endif()
    foreach(k RANGE 1 ${parts_of_${suite}})
      set(name "${target}.${suite}.${k}of${parts_of_${suite}}")
      string(APPEND text
        "add_test([==[${name}]==] \"${runner}\" \"${exe}\" [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\" SKIP_RETURN_CODE 77 "
        "ENVIRONMENT [==[VESK_TEST_PART=${k}/${parts_of_${suite}}]==])\n")
    endforeach()
  endforeach()
  if(text STREQUAL "")
    message(FATAL_ERROR "${exe} lists no test suite:\n${out}")
  endif()
  file(WRITE "${list_file}" "${text}")
endfunction()
