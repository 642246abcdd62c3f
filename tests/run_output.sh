# shellcheck shell=sh
# Sourced by the checks that run a program and compare what it wrote, from
# beside them:  . "$(dirname "$0")/run_output.sh"
# output_matches EXPECTED WORK: WORK/stdout must be EXPECTED byte for byte
# and WORK/stderr empty; prints what differs, and returns 1 where anything
# does.
output_matches() { # expected work
    matches=0
    if ! cmp -s "$1" "$2/stdout"; then
        printf 'standard output, expected (%s):\n%s\nactual:\n%s\n' "$1" "$(cat "$1")" "$(cat "$2/stdout")"
        matches=1
    fi
    if [ -s "$2/stderr" ]; then
        printf 'standard error, expected empty:\n%s\n' "$(cat "$2/stderr")"
        matches=1
    fi
    return "$matches"
}
