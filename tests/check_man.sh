#!/bin/sh
# Checks the manual page against what the program does, as the suite's
# outcome files say, and against the project's version: the page is read
# as its reader sees it, rendered by mandoc in the C locale.
#   - EXIT STATUS lists exactly the exit statuses of the outcomes
#     (EXPECTED/*-result.txt, "exit N"), names each signal an outcome is
#     killed by, and quotes the error line that a failed write gives;
#   - the page documents no option: its SYNOPSIS is the name alone, its
#     OPTIONS section names none, and no long option appears anywhere;
#   - its footer shows VERSION, and so does PROBE, the same page made for a
#     made-up version PROBE_VERSION: a version typed into the page fails;
#   - the report it shows is EXPECTED/report-stdout.txt, line for line.
#
# usage: check_man.sh PAGE VERSION PROBE PROBE_VERSION EXPECTED
# Exit status: 0 when all hold, 77 (skipped) where mandoc is missing.

set -u
[ $# = 5 ] || { echo "usage: check_man.sh PAGE VERSION PROBE PROBE_VERSION EXPECTED" >&2; exit 2; }
page=$1 version=$2 probe=$3 probe_version=$4 expected=$5

command -v mandoc >/dev/null 2>&1 ||
    { echo "skipped: mandoc is missing (package mandoc)"; exit 77; }
LC_ALL=C
export LC_ALL

# The page as plain text, without the overstrikes that show bold.
bs=$(printf '\b')
render() {
    mandoc -T ascii -O width=78 "$1" | sed "s/.$bs//g"
}
text=$(render "$page") || { echo "mandoc cannot render $page"; exit 1; }

# The lines of section $1 (its body, indented under its heading).
section() {
    printf '%s\n' "$text" | awk -v name="$1" '
        /^[^ ]/ { inside = ($0 == name); next }
        inside { print }'
}

failed=0
fail() {
    printf '%s\n' "$1"
    failed=1
}

# Exit statuses: the page's tags, in the order it lists them, against the
# outcomes' statuses, in numeric order.
status_section=$(section "EXIT STATUS")
listed=$(printf '%s\n' "$status_section" | sed -n 's/^       \([0-9][0-9]*\)\( .*\)\{0,1\}$/\1/p' | sort -n -u | tr '\n' ' ')
outcomes=$(sed -n 's/^exit \([0-9][0-9]*\)$/\1/p' "$expected"/*-result.txt | sort -n -u | tr '\n' ' ')
[ -n "$outcomes" ] || fail "no outcome in $expected/*-result.txt gives an exit status"
[ "$listed" = "$outcomes" ] ||
    fail "EXIT STATUS lists the statuses ${listed:-(none) }but the outcomes give ${outcomes}($expected/*-result.txt)"
flat=$(printf '%s\n' "$status_section" | tr -s ' \n' '  ')
signals=$(sed -n 's/^killed by \(SIG[A-Z0-9]*\)$/\1/p' "$expected"/*-result.txt | sort -u)
for signal in $signals; do
    case $flat in
    *"$signal"*) ;;
    *) fail "EXIT STATUS does not say that the program can end by $signal, as an outcome expects" ;;
    esac
done
error_line=$(cat "$expected/write_fails_at_line1-stderr.txt")
case $flat in
*"\"$error_line\""*) ;;
*) fail "EXIT STATUS does not quote the error line of a failed write, \"$error_line\"" ;;
esac

# Options: none.
synopsis=$(section "SYNOPSIS" | sed 's/^ *//; /^$/d')
[ "$synopsis" = "parse_record" ] ||
    fail "SYNOPSIS is not the program's name alone: $synopsis"
options=$(section "OPTIONS" | grep -E -e '(^|[[:space:]])-[-[:alnum:]]') &&
    fail "OPTIONS names an option, which the program does not take:
$options"
long=$(printf '%s\n' "$text" | grep -E -e '(^|[[:space:]])--[[:alnum:]]') &&
    fail "the page names a long option, which the program does not take:
$long"

# Version: the footer's first word is the name, its second the version.
footer_version() {
    printf '%s\n' "$1" | sed '/^$/d' | tail -n 1 | awk '$1 == "parse_record" { print $2 }'
}
shown=$(footer_version "$text")
[ "$shown" = "$version" ] ||
    fail "the page shows the version '${shown}', the project's is $version"
probe_text=$(render "$probe") || { echo "mandoc cannot render $probe"; exit 1; }
shown=$(footer_version "$probe_text")
[ "$shown" = "$probe_version" ] ||
    fail "made for the version $probe_version, the page shows '${shown}': its version is not the project's"

# The report: the lines from the one that begins it, without their indent.
first=$(head -n 1 "$expected/report-stdout.txt")
count=$(wc -l <"$expected/report-stdout.txt")
shown=$(section "DESCRIPTION" | awk -v first="$first" -v count="$count" '
    !found { line = $0; sub(/^ +/, "", line)
             if (line == first) { found = 1; indent = length($0) - length(line) } }
    found && shown < count { print substr($0, indent + 1); shown++ }')
[ "$shown" = "$(cat "$expected/report-stdout.txt")" ] ||
    fail "DESCRIPTION's report is not the program's ($expected/report-stdout.txt):
${shown:-(no line \"$first\")}"

exit "$failed"
