# The report's text, said once: tests/expected/report-stdout.txt holds the
# program's report, and every other place that spells it out must agree with
# it, so that a label changed in one place and not in another is seen.
#   cmake -DSOURCE_DIR=<the source tree> -P check-report-text.cmake
# Each place that disagrees is named, a line each; the script then fails.

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<the source tree> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(report_file ${SOURCE_DIR}/tests/expected/report-stdout.txt)
file(STRINGS ${report_file} report_lines)
list(LENGTH report_lines line_count)
if(line_count EQUAL 0)
    message(FATAL_ERROR "${report_file} holds no line of the report")
endif()
set(disagreements 0)

# report_disagrees(<file> <what>): one place that does not say the report.
macro(report_disagrees file what)
    message(SEND_ERROR "${file}: ${what}")
    math(EXPR disagreements "${disagreements} + 1")
endmacro()

# A label is a line's text up to and including its ": ", or, where it has
# none, the whole line (the heading).
set(labels "")
foreach(line IN LISTS report_lines)
    string(FIND "${line}" ": " colon)
    if(colon EQUAL -1)
        list(APPEND labels "${line}")
    else()
        math(EXPR label_end "${colon} + 2")
        string(SUBSTRING "${line}" 0 ${label_end} label)
        list(APPEND labels "${label}")
    endif()
endforeach()

# The whole report as lines in a row, in the documents that show it.
string(REPLACE ";" "\n" report_block "${report_lines}")
foreach(document README.md docs/parse_record.1.in)
    file(READ ${SOURCE_DIR}/${document} text)
    string(FIND "${text}" "${report_block}\n" at)
    if(at EQUAL -1)
        report_disagrees(${document} "does not show the report of ${report_file} line for line")
    endif()
endforeach()

# Each label where the program and the benchmark's C version write it.
foreach(label IN LISTS labels)
    file(READ ${SOURCE_DIR}/src/main.cpp text)
    string(FIND "${text}" "std::cout << \"${label}" at)
    if(at EQUAL -1)
        report_disagrees(src/main.cpp "writes no \"${label}\"")
    endif()
    file(READ ${SOURCE_DIR}/bench/report.c text)
    string(FIND "${text}" "printf(\"${label}" at)
    if(at EQUAL -1)
        report_disagrees(bench/report.c "prints no \"${label}\"")
    endif()
endforeach()

# A failed write at line N: the lines before it, then nothing more.
file(GLOB partial_files ${SOURCE_DIR}/tests/expected/write_fails_at_line*-stdout.txt)
foreach(partial IN LISTS partial_files)
    string(REGEX REPLACE ".*write_fails_at_line([0-9]+)-stdout\\.txt$" "\\1" failing_line "${partial}")
    math(EXPR last_kept "${failing_line} - 2")
    set(kept "")
    if(last_kept GREATER_EQUAL 0)
        foreach(index RANGE ${last_kept})
            list(GET report_lines ${index} line)
            string(APPEND kept "${line}\n")
        endforeach()
    endif()
    file(READ ${partial} text)
    if(NOT text STREQUAL kept)
        report_disagrees(${partial} "is not the report's lines before line ${failing_line}")
    endif()
endforeach()

# One write a line, each of the line's bytes, its line end among them.
set(calls "")
foreach(line IN LISTS report_lines)
    string(LENGTH "${line}\n" bytes)
    string(APPEND calls "write(1, \"${line}\\n\", ${bytes}) = ${bytes}\n")
endforeach()
file(READ ${SOURCE_DIR}/tests/expected/report-syscalls.txt text)
if(NOT text STREQUAL calls)
    report_disagrees(tests/expected/report-syscalls.txt
        "is not one write a line of the report, with its byte count; expected:\n${calls}")
endif()

if(disagreements GREATER 0)
    message(FATAL_ERROR "${disagreements} places disagree with ${report_file}")
endif()
message(STATUS "the report's text agrees with ${report_file} in every place that spells it out")
