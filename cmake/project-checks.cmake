# The project's checks that are not the test suite, as CTest tests of the
# checks preset (PARSE_RECORD_CHECKS): each runs .ci/check.sh by its name,
# and carries a label that names what it checks, so that
#   ctest --preset checks -L LABEL     or     ctest --preset checks -R NAME
# runs it alone. A check whose tool is missing is skipped (exit 77) in one
# line naming the Debian package.

find_program(PARSE_RECORD_BASH bash REQUIRED)
set(PARSE_RECORD_CHECK_SCRIPT ${PROJECT_SOURCE_DIR}/.ci/check.sh)

# parse_record_project_check(NAME LABEL [ARGUMENT...]); the suite's own checks
# of the built binary are parse_record_check's (test-cases.cmake).
function(parse_record_project_check name label)
    add_test(NAME ${name}
        COMMAND ${PARSE_RECORD_BASH} ${PARSE_RECORD_CHECK_SCRIPT} ${name} ${ARGN}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77)
endfunction()

parse_record_project_check(clang_format format)
parse_record_project_check(shellcheck shell)
parse_record_project_check(links links)
parse_record_project_check(workflow_pins workflow)
parse_record_project_check(workflow_validator workflow)
foreach(tool mandoc groff man)
    parse_record_project_check(man_${tool} man ${PROJECT_BINARY_DIR}/parse_record.1)
endforeach()
parse_record_project_check(clang_tidy tidy ${PROJECT_BINARY_DIR}/tidy)
parse_record_project_check(plain_build plain ${PROJECT_BINARY_DIR}/plain)
parse_record_project_check(expected_skips skips ${PROJECT_BINARY_DIR}/expected-skips)
parse_record_project_check(ci_presets presets)
parse_record_project_check(tool_skips skips ${PROJECT_BINARY_DIR}/tool-skips)
parse_record_project_check(release_packages release)
parse_record_project_check(check_release release)
# The report's text, wherever it is spelled out, agrees with the outcome's.
add_test(NAME report_text
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -P ${PROJECT_SOURCE_DIR}/cmake/check-report-text.cmake)
set_tests_properties(report_text PROPERTIES LABELS docs)
# Timed: it runs alone, after the others.
parse_record_project_check(startup_benchmark bench)
set_tests_properties(startup_benchmark PROPERTIES RUN_SERIAL ON)
include(${PROJECT_SOURCE_DIR}/cmake/faults.cmake)
