#!/bin/sh
# Checks that a Windows exe imports only functions that the oldest Windows it
# claims to run on has: every DLL and function it imports must be listed in
# ALLOWED, one "DLL function" a line. A function not yet listed is added only
# once its DLL is known to export it on that Windows (see docs/testing.md).
#
# usage: check_imports.sh OBJDUMP EXE ALLOWED
# Exit status: 0 when every import is listed.

set -u
[ $# = 3 ] || { echo "usage: check_imports.sh OBJDUMP EXE ALLOWED" >&2; exit 2; }
objdump=$1 exe=$2 allowed=$3

# objdump -p lists each DLL's functions under its "DLL Name:" line as
# "<vma> <hint> <name>", up to a blank line.
imports=$("$objdump" -p "$exe" | awk '
    /^[ \t]*DLL Name:/ { dll = $NF; next }
    dll != "" && NF == 0 { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $3 }
' | LC_ALL=C sort -u) || exit 1
[ -n "$imports" ] || { echo "no imports found in $exe"; exit 1; }

unknown=$(printf '%s\n' "$imports" | LC_ALL=C sort - "$allowed" "$allowed" | LC_ALL=C uniq -u)
if [ -n "$unknown" ]; then
    printf '%s imports functions that %s does not list as present on its oldest Windows:\n%s\n' \
        "$exe" "$allowed" "$unknown"
    exit 1
fi
echo "all $(printf '%s\n' "$imports" | wc -l) imports are listed in $allowed"
