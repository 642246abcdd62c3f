#!/bin/sh
# Checks a Windows exe's application manifest, which Windows reads before the
# exe starts (its execution level, the Windows versions it was made for): the
# embedded one must be EXPECTED byte for byte.
#
# usage: check_manifest.sh EXE EXPECTED
# Exit status: 0 when it is, 77 (skipped) where wrestool is missing.

set -u
[ $# = 2 ] || { echo "usage: check_manifest.sh EXE EXPECTED" >&2; exit 2; }
exe=$1 expected=$2

command -v wrestool >/dev/null 2>&1 ||
    { echo "skipped: wrestool is missing (package icoutils)"; exit 77; }

# Type 24 is RT_MANIFEST, name 1 the one that CreateProcess reads.
actual=$(wrestool -x --raw --type=24 --name=1 "$exe") || exit 1
if [ "$actual" != "$(cat "$expected")" ]; then
    printf 'expected (%s):\n%s\nactual:\n%s\n' "$expected" "$(cat "$expected")" "$actual"
    exit 1
fi
