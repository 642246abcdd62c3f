#!/bin/sh
# Checks a Windows exe's version resource as Windows reads it: the report of
# version_info (GetFileVersionInfoW and VerQueryValueW, through the
# resource's own translations), run by COMMAND, must be exactly EXPECTED,
# with nothing on standard error and exit status 0.
#
# usage: check_version.sh EXPECTED WORK COMMAND...
# WORK is a folder of the build's for the run's output, made afresh.
# Exit status: 0 when it is.

set -u
# shellcheck source=tests/run_output.sh
. "$(dirname "$0")/run_output.sh"
[ $# -ge 3 ] || { echo "usage: check_version.sh EXPECTED WORK COMMAND..." >&2; exit 2; }
expected=$1 work=$2
shift 2

rm -rf "$work" && mkdir -p "$work" || exit 1
status=0
"$@" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?

failed=0
if [ "$status" != 0 ]; then
    echo "version_info: exit status $status, expected 0 (something was missing)"
    failed=1
fi
output_matches "$expected" "$work" || failed=1
rm -rf "$work"
exit "$failed"
