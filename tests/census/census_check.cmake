# Runs the leak probe once per case and checks the census check's verdict:
# the exit status, and what the output must and must not say.
#   cmake -DPROBE=path/to/census_leak_probe -P census_check.cmake

set(cases
    # filter | fails | must say | must not say
    "Clean.*|0|[       OK ] Clean.ClosesWhatItOpens|left in the stand-in"
    "Leaks.AMutexHandle|1|[  FAILED  ] Leaks.AMutexHandle|"
    "Leaks.AMutexHandle|1|Leaks.AMutexHandle left in the stand-in: 1 handle\n|"
    "Leaks.AnEventAndAnInformationSet|1|left in the stand-in: 1 event, 1 device information set\n|"
    "Leaks.ARegistration|1|left in the stand-in: 1 notification registration\n|"
    "Leaks.APendingRequest|1|left in the stand-in: 1 handle, 1 event, 1 pending request\n|"
    "Leaks.AMutexHandle:Clean.*|1|[       OK ] Clean.ClosesWhatItOpens|Clean.ClosesWhatItOpens left"
    "SuiteHolds.*|0|[  PASSED  ] 2 tests.|left in the stand-in"
    "SuiteLeaks.*|1|outside any test: 1 handle\n|[  FAILED  ] SuiteLeaks.PassesItself")

set(passed 0)
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 filter)
  list(GET fields 1 fails)
  list(GET fields 2 must)
  list(LENGTH fields count)
  set(mustNot "")
  if(count GREATER 3)
    list(GET fields 3 mustNot)
  endif()
  execute_process(COMMAND "${PROBE}" "--gtest_filter=${filter}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(wrong "")
  if(fails AND status EQUAL 0)
    set(wrong "passed; expected the run to fail")
  elseif(NOT fails AND NOT status EQUAL 0)
    set(wrong "failed with ${status}; expected it to pass")
  endif()
  string(FIND "${output}" "${must}" at)
  if(at EQUAL -1)
    set(wrong "${wrong} does not say \"${must}\"")
  endif()
  if(NOT mustNot STREQUAL "")
    string(FIND "${output}" "${mustNot}" at)
    if(NOT at EQUAL -1)
      set(wrong "${wrong} says \"${mustNot}\"")
    endif()
  endif()
  if(wrong STREQUAL "")
    math(EXPR passed "${passed} + 1")
  else()
    math(EXPR failed "${failed} + 1")
    message("census check, ${filter}: ${wrong}\n${output}")
  endif()
endforeach()

message("census-check: ${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "the census check missed a leak or blamed a test that has none")
endif()
