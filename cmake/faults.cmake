# The fault table (tests/faults/NAME.patch): each row a plausible bug with
# the presets where it shows and the tests that must fail for it. A test
# fault_NAME (label mutants) tries the row on each of its presets in a
# checkout of the tree under build/checks/faults/PRESET; fault_table checks
# that every row is well formed. How to add a row: CONTRIBUTING.md.

set(PARSE_RECORD_FAULT_RUNNER ${PROJECT_SOURCE_DIR}/tests/faults/run.sh)
set(PARSE_RECORD_FAULTS_DIR ${PROJECT_BINARY_DIR}/faults)

add_test(NAME fault_table
    COMMAND ${PARSE_RECORD_BASH} ${PARSE_RECORD_FAULT_RUNNER} table ${PROJECT_SOURCE_DIR})
set_tests_properties(fault_table PROPERTIES LABELS mutants)

file(GLOB fault_rows CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/faults/*.patch)
foreach(row IN LISTS fault_rows)
    get_filename_component(name ${row} NAME_WE)
    # One tree per preset: the rows that share a preset run one after
    # another, rows of other presets side by side.
    file(STRINGS ${row} fails_lines REGEX "^Fails:")
    set(locks "")
    foreach(line IN LISTS fails_lines)
        string(REGEX REPLACE "^Fails: *([^|]*)\\|.*" "\\1" presets "${line}")
        separate_arguments(presets UNIX_COMMAND "${presets}")
        foreach(preset IN LISTS presets)
            list(APPEND locks parse_record_faults_${preset})
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES locks)
    add_test(NAME fault_${name}
        COMMAND ${PARSE_RECORD_BASH} ${PARSE_RECORD_FAULT_RUNNER} fault
            ${PROJECT_SOURCE_DIR} ${PARSE_RECORD_FAULTS_DIR} ${name})
    set_tests_properties(fault_${name} PROPERTIES
        LABELS mutants SKIP_RETURN_CODE 77 RESOURCE_LOCK "${locks}" TIMEOUT 3000)
endforeach()
