#!/bin/sh
# Runs a Linux program on the oldest CPU of its target, emulated by
# qemu-user, which stops it with SIGILL at the first instruction that CPU
# lacks: a binary built for the build machine's CPU (-march=native, an AVX
# flag) gives no report there. The report and exit status must be exactly
# those of every other run.
#
# usage: check_cpu.sh QEMU CPU PROGRAM EXPECTED_STDOUT WORK
# WORK is a folder of the build's for the run's output, made afresh.
# Exit status: 0 when the report is right, 77 (skipped) where QEMU is missing.

set -u
[ $# = 5 ] || { echo "usage: check_cpu.sh QEMU CPU PROGRAM EXPECTED_STDOUT WORK" >&2; exit 2; }
qemu=$1 cpu=$2 program=$3 expected=$4 work=$5

command -v "$qemu" >/dev/null 2>&1 ||
    { echo "skipped: $qemu is missing (package qemu-user)"; exit 77; }
if ! LC_ALL=C "$qemu" -cpu help | grep -q "^x86 $cpu "; then
    echo "$qemu has no CPU model $cpu:"
    LC_ALL=C "$qemu" -cpu help | grep '^x86 '
    exit 1
fi

rm -rf "$work" && mkdir -p "$work" || exit 1
# The work folder is the run's: a program that dies leaves no core there
# (dash and bash both take ulimit -c).
status=0
# shellcheck disable=SC3045
(cd "$work" && ulimit -c 0 && exec "$qemu" -cpu "$cpu" "$program" </dev/null >stdout 2>stderr) ||
    status=$?

failed=0
if [ "$status" != 0 ]; then
    if [ "$status" = 132 ]; then
        echo "exit status 132: killed by SIGILL, an instruction that the $cpu CPU lacks"
    else
        echo "exit status $status, expected 0"
    fi
    failed=1
fi
if ! cmp -s "$expected" "$work/stdout"; then
    printf 'standard output, expected (%s):\n%s\nactual:\n%s\n' "$expected" "$(cat "$expected")" "$(cat "$work/stdout")"
    failed=1
fi
if [ -s "$work/stderr" ]; then
    printf 'standard error, expected empty:\n%s\n' "$(cat "$work/stderr")"
    failed=1
fi
rm -rf "$work"
exit "$failed"
