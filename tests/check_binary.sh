#!/bin/sh
# Checks the properties of a built program that decide where it starts and
# how fast: its format and architecture, whether it is a plain executable or
# position-independent, whether it needs a program interpreter or shared
# libraries and, for a Windows exe, its subsystem, the oldest Windows it
# loads on (its subsystem version) and the DLLs it imports.
#
# usage: check_binary.sh OBJDUMP PROGRAM EXPECTED
# Exit status: 0 when the properties are exactly those in EXPECTED.

set -u
[ $# = 3 ] || { echo "usage: check_binary.sh OBJDUMP PROGRAM EXPECTED" >&2; exit 2; }
objdump=$1 program=$2 expected=$3

actual=$("$objdump" -p -f "$program" | awk '
    /file format/ { print "format", $NF }
    /^architecture:/ { sub(/,$/, "", $2); print "architecture", $2 }
    /^[A-Z_]+(, [A-Z_]+)*$/ && /EXEC_P|DYNAMIC/ {
        print (/DYNAMIC/ ? "position-independent" : "executable")
    }
    /^Magic/ { print "magic", $NF }
    /^MajorSubsystemVersion/ { major = $2 }
    /^MinorSubsystemVersion/ { minor = $2 }
    /^Subsystem/ { sub(/^Subsystem[ \t]+[0-9a-fA-F]+[ \t]+/, ""); print "subsystem", $0, major "." minor }
    /DLL Name:/ { print "imports", $NF }
    /^ *INTERP / { print "interpreter" }
    /^ *NEEDED / { print "needs", $2 }
') || exit 1

if [ "$actual" != "$(cat "$expected")" ]; then
    printf 'expected (%s):\n%s\nactual:\n%s\n' "$expected" "$(cat "$expected")" "$actual"
    exit 1
fi
