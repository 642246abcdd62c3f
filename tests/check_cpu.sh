#!/bin/sh
# Runs a Linux program on the oldest CPU of its target, emulated by
# qemu-user, which stops it with SIGILL at the first instruction that CPU
# lacks: a binary built for the build machine's CPU (-march=native, an AVX
# flag) gives no report there. The report and exit status must be exactly
# those of every other run.
#
# Where the build gives COMPILE_COMMANDS (compile_commands.json), no command
# in it may pick the build machine's CPU (-march=native, -mtune=native,
# -mcpu=native) either: on a build machine as old as the target's oldest
# CPU, such a flag gives no instruction that the run would stop at.
#
# usage: check_cpu.sh QEMU CPU PROGRAM EXPECTED_STDOUT WORK [COMPILE_COMMANDS]
#        check_cpu.sh --flags-only COMPILE_COMMANDS
# WORK is a folder of the build's for the run's output, made afresh. With
# --flags-only, for a program that no emulator here runs on an older CPU
# (a Windows exe, which Wine runs on this machine's), only the compile
# commands are checked.
# Exit status: 0 when the report is right, 77 (skipped) where QEMU is missing.

set -u
# shellcheck source=tests/run_output.sh
. "$(dirname "$0")/run_output.sh"
if [ $# = 2 ] && [ "$1" = --flags-only ]; then
    qemu="" cpu="" program="" expected="" work="" commands=$2
elif [ $# = 5 ] || [ $# = 6 ]; then
    qemu=$1 cpu=$2 program=$3 expected=$4 work=$5 commands=${6:-}
else
    echo "usage: check_cpu.sh QEMU CPU PROGRAM EXPECTED_STDOUT WORK [COMPILE_COMMANDS]" >&2
    echo "       check_cpu.sh --flags-only COMPILE_COMMANDS" >&2
    exit 2
fi

failed=0
if [ -n "$commands" ]; then
    [ -f "$commands" ] || { echo "$commands is missing"; exit 1; }
    native=$(grep -E -o -e '-m(arch|tune|cpu)=native' "$commands" | sort -u)
    if [ -n "$native" ]; then
        echo "the build's compile commands pick the build machine's CPU ($commands):"
        printf '%s\n' "$native"
        failed=1
    fi
fi
[ -n "$qemu" ] || exit "$failed"

if ! command -v "$qemu" >/dev/null 2>&1; then
    [ "$failed" = 0 ] || exit 1
    echo "skipped: $qemu is missing (package qemu-user)"
    exit 77
fi
# QEMU 7 lists a model as "x86 NAME  ...", QEMU 10 as "  NAME  ...".
if ! LC_ALL=C "$qemu" -cpu help | grep -Eq "^(x86)? +$cpu( |\$)"; then
    echo "$qemu has no CPU model $cpu:"
    LC_ALL=C "$qemu" -cpu help
    exit 1
fi

rm -rf "$work" && mkdir -p "$work" || exit 1
# The work folder is the run's: a program that dies leaves no core there
# (dash and bash both take ulimit -c).
status=0
# shellcheck disable=SC3045
(cd "$work" && ulimit -c 0 && exec "$qemu" -cpu "$cpu" "$program" </dev/null >stdout 2>stderr) ||
    status=$?

if [ "$status" != 0 ]; then
    if [ "$status" = 132 ]; then
        echo "exit status 132: killed by SIGILL, an instruction that the $cpu CPU lacks"
    else
        echo "exit status $status, expected 0"
    fi
    failed=1
fi
output_matches "$expected" "$work" || failed=1
rm -rf "$work"
exit "$failed"
