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

# objdump -p lists each DLL's functions under its "DLL Name:" line, up to a
# blank line, after a heading that names the columns: "vma: Hint/Ord
# Member-Name Bound-To" (binutils 2.40) or "vma: Ordinal Hint Member-Name
# Bound-To" (binutils 2.44). The name is read from the column that the
# heading calls Member-Name; a function imported by ordinal has "<none>"
# there, which no list holds.
imports=$("$objdump" -p "$exe" | awk '
    /^[ \t]*DLL Name:/ { dll = $NF; column = 0; next }
    dll != "" && NF == 0 { dll = "" }
    dll != "" && $1 == "vma:" {
        for (i = 2; i <= NF; i++) if ($i == "Member-Name") column = i
        next
    }
    dll != "" && column > 0 && $1 ~ /^[0-9a-f]+$/ && NF >= column { print dll, $column }
' | LC_ALL=C sort -u) || exit 1
[ -n "$imports" ] || { echo "no imports found in $exe (or objdump -p lists them in a form not read here)"; exit 1; }

unknown=$(printf '%s\n' "$imports" | LC_ALL=C sort - "$allowed" "$allowed" | LC_ALL=C uniq -u)
if [ -n "$unknown" ]; then
    printf '%s imports functions that %s does not list as present on its oldest Windows:\n%s\n' \
        "$exe" "$allowed" "$unknown"
    exit 1
fi
echo "all $(printf '%s\n' "$imports" | wc -l) imports are listed in $allowed"
