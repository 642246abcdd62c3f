#!/bin/sh
# Checks a Windows exe's version resource, as Windows shows it in the file's
# properties: its version numbers and its strings must be exactly EXPECTED.
#
# usage: check_version.sh EXE EXPECTED
# Exit status: 0 when they are, 77 (skipped) where exiftool is missing.

set -u
[ $# = 2 ] || { echo "usage: check_version.sh EXE EXPECTED" >&2; exit 2; }
exe=$1 expected=$2

command -v exiftool >/dev/null 2>&1 ||
    { echo "skipped: exiftool is missing (package libimage-exiftool-perl)"; exit 77; }

actual=$(exiftool -S -FileVersionNumber -ProductVersionNumber -FileOS -ObjectFileType \
    -CompanyName -FileDescription -FileVersion -InternalName -LegalCopyright \
    -OriginalFileName -ProductName -ProductVersion "$exe") || exit 1

if [ "$actual" != "$(cat "$expected")" ]; then
    printf 'expected (%s):\n%s\nactual:\n%s\n' "$expected" "$(cat "$expected")" "$actual"
    exit 1
fi
