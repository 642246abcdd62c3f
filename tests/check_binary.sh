#!/bin/sh
# Checks the properties of a built program that decide where it starts and
# how fast: its format and architecture, whether it is a plain executable or
# position-independent, whether it needs a program interpreter or shared
# libraries and, for a Windows exe, its subsystem, the oldest Windows it
# loads on (its subsystem version) and the DLLs it imports.
#
# usage: check_binary.sh OBJDUMP PROGRAM EXPECTED READER...
# READER... is the command of binary_facts, which reads objdump's report.
# Exit status: 0 when the properties are exactly those in EXPECTED.

set -u
[ $# -ge 4 ] || { echo "usage: check_binary.sh OBJDUMP PROGRAM EXPECTED READER..." >&2; exit 2; }
objdump=$1 program=$2 expected=$3
shift 3

# objdump's report is read in the C locale: in another language its words
# are translated ("format de fichier" for "file format").
report=$(env -u LANGUAGE LC_ALL=C "$objdump" -p -f "$program") || exit 1
actual=$(printf '%s\n' "$report" | "$@" properties) || exit 1

if [ "$actual" != "$(cat "$expected")" ]; then
    printf 'expected (%s):\n%s\nactual:\n%s\n' "$expected" "$(cat "$expected")" "$actual"
    exit 1
fi
