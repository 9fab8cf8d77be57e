# One CTest test per GoogleTest suite of an executable: the suite's tests run one after another in
# one process. A varnu test process loads the library, Dawn and Mesa before its first test, 38 ms
# in the release build but about a second under the sanitizers (51,000 page faults of shadow
# memory and start-up, and the leak check at exit): one process per test spent most of the
# sanitizer build's C++ suite starting processes (476 tests: 135 s on 8 processors, 55 s as 88
# suites). A test that measures the process itself (its resident pages, say) is named in ALONE and
# keeps a process of its own.
#
# Included by a CMakeLists.txt it defines varnu_add_test_suites(); run with -P after each link of
# the executable it lists the suites and writes the CTest file that adds them.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(varnu_add_test_suites target)
    cmake_parse_arguments(ARG "" "TIMEOUT" "ALONE" ${ARGN})
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${suites_file} -DTIMEOUT=${ARG_TIMEOUT}
              "-DALONE=${ARG_ALONE}"
              -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      BYPRODUCTS ${suites_file}
      VERBATIM)
    # CTest reads this before running: the suites once the executable is built, else one test
    # that fails saying so.
    file(WRITE ${include_file}
      "if(EXISTS [=[${suites_file}]=])\n"
      "  include([=[${suites_file}]=])\n"
      "else()\n"
      "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endfunction()
  return()
endif()
cmake_policy(VERSION 3.25)

execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listed ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${status}):\n${listed}${errors}")
endif()
# The listing names each suite on a line of its own ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
# then its tests, indented. Comments go first (a parameter's text may hold a semicolon).
string(REGEX REPLACE " *#[^\n]*" "" stripped "${listed}")
string(REPLACE "\n" ";" lines "${stripped}")
set(suites "")
set(tests "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suite:\n${listed}")
endif()
foreach(test IN LISTS ALONE)
  if(NOT test IN_LIST tests)
    message(FATAL_ERROR "${EXE} has no test ${test} to run alone")
  endif()
endforeach()

set(content "")
macro(add_one name filter)
  string(APPEND content
    "add_test([=[${name}]=] [=[${EXE}]=] [=[--gtest_filter=${filter}]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
endmacro()
foreach(suite IN LISTS suites)
  set(filter "${suite}.*")
  set(separator ":-")
  foreach(test IN LISTS ALONE)
    if(test MATCHES "^${suite}\\.")
      add_one(${test} ${test})
      string(APPEND filter "${separator}${test}")
      set(separator ":")
    endif()
  endforeach()
  add_one(${suite} ${filter})
endforeach()
file(WRITE ${OUT} "${content}")
