#!/bin/sh
# Checks a Windows exe's application manifest against what Windows requires
# of it before the exe starts, whatever its layout (attributes in any order,
# any whitespace, namespaces bound to any prefix):
#   - it is well-formed XML, whose root is asm.v1's assembly, manifestVersion
#     1.0, and which has an assemblyIdentity of its own (else a side-by-side
#     error: the exe does not start);
#   - it runs as its caller: requestedExecutionLevel asInvoker, uiAccess
#     false where given (requireAdministrator fails from an ordinary prompt
#     with error 740);
#   - its supportedOS ids are each a Windows version's, none twice, and name
#     Windows 7 and Windows 10;
#   - every version in it is four-part numeric, each part at most 65535, and
#     the exe's own identity's is VERSION.0, the project's.
#
# usage: check_manifest.sh EXE VERSION
#        check_manifest.sh --manifest FILE VERSION  (a manifest on its own)
# Exit status: 0 when it holds, 77 (skipped) where a tool is missing.

set -u
if [ $# = 3 ] && [ "$1" = --manifest ]; then
    exe="" file=$2 version=$3
elif [ $# = 2 ]; then
    exe=$1 file="" version=$2
else
    echo "usage: check_manifest.sh EXE VERSION | --manifest FILE VERSION" >&2
    exit 2
fi
LC_ALL=C
export LC_ALL

command -v xmllint >/dev/null 2>&1 ||
    { echo "skipped: xmllint is missing (package libxml2-utils)"; exit 77; }
if [ -n "$exe" ]; then
    command -v wrestool >/dev/null 2>&1 ||
        { echo "skipped: wrestool is missing (package icoutils)"; exit 77; }
    # Type 24 is RT_MANIFEST, name 1 the one that CreateProcess reads.
    manifest=$(wrestool -x --raw --type=24 --name=1 "$exe") || exit 1
    [ -n "$manifest" ] || { echo "$exe has no manifest (RT_MANIFEST 1)"; exit 1; }
else
    manifest=$(cat "$file") || exit 1
fi

if ! errors=$(printf '%s\n' "$manifest" | xmllint --noout - 2>&1); then
    printf 'the manifest is not well-formed XML:\n%s\nthe manifest:\n%s\n' "$errors" "$manifest"
    exit 1
fi

# The value of an XPath expression over the manifest.
xpath() {
    printf '%s\n' "$manifest" | xmllint --xpath "$1" - 2>/dev/null
}
failed=0
fail() {
    printf '%s\n' "$1"
    failed=1
}

asm_v1="namespace-uri()='urn:schemas-microsoft-com:asm.v1'"
[ "$(xpath "count(/*[local-name()='assembly' and $asm_v1 and @manifestVersion='1.0'])")" = 1 ] ||
    fail "the root is not asm.v1's assembly with manifestVersion 1.0"
identity="/*/*[local-name()='assemblyIdentity' and $asm_v1]"
[ "$(xpath "count($identity)")" = 1 ] ||
    fail "the assembly has not exactly one assemblyIdentity of its own"

# The execution level, in trustInfo of asm.v2 or asm.v3, which both name it.
trust="namespace-uri()='urn:schemas-microsoft-com:asm.v3' or namespace-uri()='urn:schemas-microsoft-com:asm.v2'"
level="//*[local-name()='requestedExecutionLevel' and ($trust)]"
if [ "$(xpath "count(//*[local-name()='requestedExecutionLevel'])")" != 1 ] ||
    [ "$(xpath "count($level)")" != 1 ]; then
    fail "the manifest has not exactly one requestedExecutionLevel, in trustInfo's namespace (asm.v2 or asm.v3)"
fi
shown=$(xpath "string($level/@level)")
[ "$shown" = asInvoker ] ||
    fail "the execution level is '$shown', not asInvoker: the exe would not run as its caller"
shown=$(xpath "string($level/@uiAccess)")
[ -z "$(xpath "$level/@uiAccess")" ] || [ "$shown" = false ] ||
    fail "uiAccess is '$shown', not false"

# The Windows versions it was made for, by the ids Windows gives them.
supported="//*[local-name()='supportedOS' and namespace-uri()='urn:schemas-microsoft-com:compatibility.v1']"
[ "$(xpath "count(//*[local-name()='supportedOS'])")" = "$(xpath "count($supported)")" ] ||
    fail "a supportedOS is outside compatibility.v1's namespace, where Windows does not read it"
count=$(xpath "count($supported)")
ids=""
i=1
while [ "$i" -le "${count:-0}" ]; do
    id=$(xpath "string(($supported)[$i]/@Id)" | tr 'A-F' 'a-f')
    case $id in
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}") name="Windows Vista" ;;
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}") name="Windows 7" ;;
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}") name="Windows 8" ;;
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}") name="Windows 8.1" ;;
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") name="Windows 10" ;;
    *) name="" ;;
    esac
    if [ -z "$name" ]; then
        fail "the supportedOS id '$id' is no Windows version's"
    else
        case $ids in
        *"[$name]"*) fail "$name is named twice" ;;
        esac
        ids="${ids}[$name]"
    fi
    i=$((i + 1))
done
for name in "Windows 7" "Windows 10"; do
    case $ids in
    *"[$name]"*) ;;
    *) fail "no supportedOS names $name" ;;
    esac
done

# Versions: every version attribute, then the exe's own.
count=$(xpath "count(//@*[local-name()='version'])")
i=1
while [ "$i" -le "${count:-0}" ]; do
    shown=$(xpath "string((//@*[local-name()='version'])[$i])")
    if ! printf '%s\n' "$shown" | grep -E -q -x '([0-9]{1,5}\.){3}[0-9]{1,5}' ||
        printf '%s\n' "$shown" | tr . '\n' | awk '$1 > 65535 { bad = 1 } END { exit !bad }'; then
        fail "the version '$shown' is not four numbers of 0 to 65535"
    fi
    i=$((i + 1))
done
shown=$(xpath "string($identity/@version)")
[ "$shown" = "$version.0" ] ||
    fail "the exe's assemblyIdentity has the version '$shown', the project's is $version.0"

if [ "$failed" != 0 ]; then
    printf 'the manifest:\n%s\n' "$manifest"
fi
exit "$failed"
