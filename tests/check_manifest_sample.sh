#!/bin/sh
# Runs check_manifest.sh on a sample manifest and checks its verdict: the
# sample's comment "expect: pass." or "expect: MESSAGE" says which; a
# rejected sample must be rejected (exit status 1) with MESSAGE.
#
# usage: check_manifest_sample.sh CHECK_MANIFEST SAMPLE VERSION

set -u
[ $# = 3 ] || { echo "usage: check_manifest_sample.sh CHECK_MANIFEST SAMPLE VERSION" >&2; exit 2; }
check=$1 sample=$2 version=$3

expect=$(sed -n 's/^<!-- expect: \(.*\) -->$/\1/p; s/^<!-- expect: \(pass\)\..*$/\1/p' "$sample" | head -n 1)
[ -n "$expect" ] || { echo "$sample says nothing of what to expect (<!-- expect: ... -->)"; exit 2; }
status=0
output=$(sh "$check" --manifest "$sample" "$version") || status=$?
if [ "$status" = 77 ]; then
    printf '%s\n' "$output"
    exit 77
fi
if [ "$expect" = pass ]; then
    [ "$status" = 0 ] && exit 0
    printf 'a valid manifest is rejected (exit status %s):\n%s\n' "$status" "$output"
    exit 1
fi
case $status:$output in
1:*"$expect"*) exit 0 ;;
esac
printf 'expected exit status 1 and "%s"; exit status %s:\n%s\n' "$expect" "$status" "$output"
exit 1
