#!/bin/sh
# Checks that a Windows exe imports only functions that the oldest Windows it
# claims to run on has: every DLL and function it imports must be listed in
# ALLOWED, one "DLL function" a line. A function not yet listed is added only
# once its DLL is known to export it on that Windows (see docs/testing.md).
#
# usage: check_imports.sh OBJDUMP EXE ALLOWED READER...
# READER... is the command of binary_facts, which reads objdump's report:
# each DLL's functions, by the column of the name whatever the version of
# binutils (driver/parse-objdump.hpp).
# Exit status: 0 when every import is listed.

set -u
[ $# -ge 4 ] || { echo "usage: check_imports.sh OBJDUMP EXE ALLOWED READER..." >&2; exit 2; }
objdump=$1 exe=$2 allowed=$3
shift 3

# In the C locale: in another language objdump's headings are translated.
report=$(env -u LANGUAGE LC_ALL=C "$objdump" -p "$exe") || exit 1
imports=$(printf '%s\n' "$report" | "$@" imports) || exit 1

unknown=$(printf '%s\n' "$imports" | LC_ALL=C sort - "$allowed" "$allowed" | LC_ALL=C uniq -u)
if [ -n "$unknown" ]; then
    printf '%s imports functions that %s does not list as present on its oldest Windows:\n%s\n' \
        "$exe" "$allowed" "$unknown"
    exit 1
fi
echo "all $(printf '%s\n' "$imports" | wc -l) imports are listed in $allowed"
