#!/usr/bin/env bash
# Compares the skips of a ctest run with the skips a preset expects where
# every package is installed: each line of LIST is `name: reason`, with the
# reason as the test printed it (`skipped: REASON` for a case, `SKIP name:
# REASON` for a check); blank lines and lines starting with # are ignored.
# A skip that LIST does not name, or names with another reason, is printed
# as `unexpected skip: NAME: REASON` or `skip of NAME: reason "REASON",
# expected "LISTED"`, and the script exits 1.
#
# usage: .ci/expected-skips.sh LIST JUNIT-XML...     (ctest --output-junit)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: .ci/expected-skips.sh LIST JUNIT-XML..." >&2; exit 2; }
list=$1
shift
[ -f "$list" ] || { echo "expected-skips.sh: no list $list" >&2; exit 2; }

# Each skipped test of ctest's JUnit report, as `name<TAB>reason`: the
# test's own line that says why (the last line of its output otherwise).
skips_in() { # junit-xml
    awk '
        function text(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function done() {
            if (name != "" && notrun) print name "\t" (why != "" ? why : last)
            name = ""; notrun = 0; why = ""; last = ""; out = 0
        }
        /<testcase / {
            done()
            match($0, /name="[^"]*"/)
            name = text(substr($0, RSTART + 6, RLENGTH - 7))
            notrun = ($0 ~ /status="notrun"/)
            next
        }
        /<\/testcase>/ { done(); next }
        {
            line = $0
            if (sub(/.*<system-out>/, "", line)) out = 1
            if (!out) next
            if (sub(/<\/system-out>.*/, "", line)) out = 0
            line = text(line)
            if (line ~ /^[ \t]*$/) next
            last = line
            if (why == "" && index(line, "skipped: ") == 1) why = substr(line, 10)
            if (why == "" && index(line, "SKIP " name ": ") == 1) why = substr(line, length("SKIP " name ": ") + 1)
        }
        END { done() }
    ' "$1"
}

declare -A expected=()
while IFS= read -r line || [ -n "$line" ]; do
    case $line in
    '' | '#'*) continue ;;
    *': '*) expected[${line%%: *}]=${line#*: } ;;
    *) echo "expected-skips.sh: $list: not \`name: reason\`: $line" >&2; exit 2 ;;
    esac
done <"$list"

status=0
for report in "$@"; do
    [ -f "$report" ] || { echo "expected-skips.sh: no report $report (did ctest run?)" >&2; exit 2; }
    while IFS=$'\t' read -r name reason; do
        if [ -z "${expected[$name]+listed}" ]; then
            echo "unexpected skip: $name: $reason"
            status=1
        elif [ "${expected[$name]}" != "$reason" ]; then
            echo "skip of $name: reason \"$reason\", expected \"${expected[$name]}\""
            status=1
        fi
    done < <(skips_in "$report")
done
exit "$status"
