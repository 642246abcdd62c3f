#!/usr/bin/env bash
# The release package checked as a user gets it: made afresh into WORK by
# the release_package target's own command, copied with its .sha256 into a
# download folder of its own and checked there, its members listed with
# their modes, then, for a tarball, checked, run, installed under ~/.local
# and removed by the commands of the README it ships (taken from that
# README, so that the README cannot drift from what works), as an ordinary
# user where this runs as root; for a zip, unpacked into a folder of its
# own, its exe run there (under RUNNER: Wine) and the folder removed. Any
# word on standard error from these commands is a failure.
#
# usage: check_package.sh WORK KIND NAME EXPECTED_STDOUT MAKE_COMMAND... -- [RUNNER...]
#   KIND tar.gz or zip; NAME the package's name without .KIND;
#   EXPECTED_STDOUT the program's report; MAKE_COMMAND makes the package in
#   WORK/made; RUNNER runs a Windows program.
set -euo pipefail
[ $# -ge 6 ] || { echo "usage: check_package.sh WORK KIND NAME EXPECTED_STDOUT MAKE_COMMAND... -- [RUNNER...]" >&2; exit 2; }
work=$1 kind=$2 name=$3 expected=$4
shift 4
make_command=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    make_command+=("$1")
    shift
done
[ $# -gt 0 ] && shift
runner=("$@")
file=$name.$kind
export LC_ALL=C TZ=UTC0
tools=(sha256sum=coreutils od=coreutils tar=tar gzip=gzip)
[ "$kind" = zip ] && tools+=(unzip=unzip zipinfo=unzip)
for pair in "${tools[@]}"; do
    if ! command -v "${pair%%=*}" >/dev/null; then
        echo "skipped: ${pair%%=*} (Debian package ${pair#*=}) is missing"
        exit 77
    fi
done
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

manifest=""
rm -rf "$work"
# The build's install_manifest.txt put back as it was, or removed where
# there was none.
put_back_manifest() {
    [ -n "$manifest" ] || return 0
    if [ -e "$work/manifest.original" ]; then
        mv -f "$work/manifest.original" "$manifest"
    else
        rm -f "$manifest"
    fi
    manifest=""
}
trap 'put_back_manifest; rm -rf "$work"' EXIT
mkdir -p "$work/made" "$work/download" "$work/home"
# The build's own install_manifest.txt, which the source README's removal
# reads, stays as it was: seen with a stand-in of a user's install.
build_dir=""
for argument in "${make_command[@]}"; do
    case $argument in BUILD_DIR=*) build_dir=${argument#BUILD_DIR=} ;; esac
done
if [ -n "$build_dir" ]; then
    [ ! -e "$build_dir/install_manifest.txt" ] || mv "$build_dir/install_manifest.txt" "$work/manifest.original"
    manifest=$build_dir/install_manifest.txt
    echo "$work/a-users-install/bin/parse_record" >"$manifest"
    cp "$manifest" "$work/manifest.before"
fi
"${make_command[@]}" >"$work/make.log" 2>&1 || {
    cat "$work/make.log"
    echo "FAIL: the package was not made"
    exit 1
}
if [ -n "$manifest" ]; then
    cmp -s "$manifest" "$work/manifest.before" ||
        fail "making the package changed $manifest, which names the builder's own install"
    put_back_manifest
fi
package=$work/made/$file
if [ ! -f "$package" ] || [ ! -f "$package.sha256" ]; then
    echo "FAIL: $file or its .sha256 was not made"
    exit 1
fi

# The platform and bits that the name says are those of the program inside:
# ELF's class and machine, or PE's machine (i386).
bytes() { # file offset count
    od -An -tu1 -j "$2" -N "$3" "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}
platform_of() { # program
    case $(bytes "$1" 0 4) in
    "127 69 76 70")
        case "$(bytes "$1" 4 1) $(bytes "$1" 18 2)" in
        "2 62 0") echo linux-x86_64 ;;
        "1 3 0") echo linux-i386 ;;
        *) echo "an ELF program for another machine ($(bytes "$1" 4 1) $(bytes "$1" 18 2))" ;;
        esac
        ;;
    "77 90"*)
        local pe
        pe=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
        case $(bytes "$1" "$((pe + 4))" 2) in
        "76 1") echo windows-x86 ;;
        *) echo "a PE program for another machine" ;;
        esac
        ;;
    *) echo "no program that this check knows" ;;
    esac
}

# The user who downloads it: uid 65534 where this runs as root and that
# user can reach the work folder.
as_user=()
if [ "$(id -u)" = 0 ]; then
    if command -v setpriv >/dev/null &&
        chown -R 65534:65534 "$work/download" "$work/home" &&
        setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$work/download"; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        echo "as uid 65534"
    else
        echo "as root: uid 65534 cannot reach $work (or setpriv, package util-linux, is missing)"
    fi
fi
# Runs a command as the user, in FOLDER, with a user's plain environment;
# its standard output in $work/out, and fails on any word on standard error.
user_runs() { # folder command...
    local folder=$1
    shift
    local status=0
    (cd "$folder" && "${as_user[@]}" env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin \
        LC_ALL=C "$@") >"$work/out" 2>"$work/err" || status=$?
    if [ -s "$work/err" ]; then
        fail "$* said on standard error:"
        cat "$work/err"
    fi
    return "$status"
}

# Downloaded: the package and its .sha256 side by side, anywhere. The
# .sha256 names the package as it lies beside it, not by the builder's path.
cp "$package" "$package.sha256" "$work/download/"
[ "$(id -u)" != 0 ] || chown 65534:65534 "$work/download/$file" "$work/download/$file.sha256" 2>/dev/null || true
line=$(cat "$work/download/$file.sha256")
if ! [[ $line =~ ^[0-9a-f]{64}\ \ ${file//./\\.}$ ]] || [ "$(wc -l <"$work/download/$file.sha256")" != 1 ]; then
    fail "$file.sha256 is not one line '<sha256>  $file': $line"
fi
user_runs "$work/download" sha256sum -c "$file.sha256" || fail "sha256sum -c $file.sha256 failed in the download folder"
[ "$(cat "$work/out")" = "$file: OK" ] || fail "sha256sum -c said: $(cat "$work/out")"

# Every member a file (no folder entry), owned by 0, mode 755 for the
# program and 644 for the rest.
if [ "$kind" = tar.gz ]; then
    tar -tvzf "$package" >"$work/members" 2>"$work/err" || fail "tar cannot list $file"
    [ ! -s "$work/err" ] || fail "tar said, listing $file: $(cat "$work/err")"
    while read -r mode owner _ _ _ member; do
        case $member in
        "$name"/bin/parse_record) want=-rwxr-xr-x ;;
        "$name"/*) want=-rw-r--r-- ;;
        *) want="in $name/" ;;
        esac
        [ "$mode" = "$want" ] || fail "$member: $mode, not $want"
        [ "$owner" = 0/0 ] || fail "$member: owner $owner, not 0/0"
    done <"$work/members"
else
    zipinfo "$package" >"$work/members" 2>"$work/err" || fail "zipinfo cannot list $file"
    [ ! -s "$work/err" ] || fail "zipinfo said, listing $file: $(cat "$work/err")"
    sed '1,2d;$d' "$work/members" | while read -r mode _ _ _ _ _ _ _ member; do
        case $member in
        parse_record.exe) want=-rwxr-xr-x ;;
        */*) want="at the top" ;;
        *) want=-rw-r--r-- ;;
        esac
        [ "$mode" = "$want" ] || echo "FAIL: $member: $mode, not $want"
    done >"$work/modes"
    if [ -s "$work/modes" ]; then
        cat "$work/modes"
        failed=1
    fi
fi
[ -s "$work/members" ] || fail "$file lists no member"

if [ "$kind" = tar.gz ]; then
    # The README's commands, each block under its heading.
    tar -xzOf "$package" "$name/share/doc/parse_record/README.md" >"$work/README.md"
    block() { # heading [nth block]
        awk -v heading="## $1" -v nth="${2:-1}" '
            $0 == heading { under = 1; next }
            under && /^## / { exit }
            under && !inside && $0 == "```sh" { n++; inside = 1; next }
            inside && $0 == "```" { inside = 0; if (n == nth) exit; next }
            inside && n == nth { print }' "$work/README.md"
    }
    for heading in "Check the download" "Run it without installing" "Install it" "Remove it"; do
        [ -n "$(block "$heading")" ] || fail "the README has no sh block under '## $heading'"
    done
    report_and_status() {
        cat "$expected"
        echo "exit status 0"
    }
    user_runs "$work/download" sh -ec "$(block "Check the download")" ||
        fail "the README's check of the download failed"
    [ "$(cat "$work/out")" = "$file: OK" ] || fail "the README's check said: $(cat "$work/out")"
    user_runs "$work/download" sh -ec "$(block "Run it without installing")" ||
        fail "the README's run without installing failed"
    cmp -s "$work/out" <(report_and_status) || fail "run without installing, it printed: $(cat "$work/out")"
    # Every link of its README names a file of the package.
    docs=$work/download/$name/share/doc/parse_record
    for target in $(grep -o '](\([^)]*\)' "$docs/README.md" | sed 's/^](//' || true); do
        case $target in
        [a-z]*:*) fail "the README links out of the package: $target" ;;
        *) [ -e "$docs/${target%%#*}" ] || fail "the README links to $target, which the package does not hold" ;;
        esac
    done
    user_runs "$work/download" sh -ec "$(block "Install it")" || fail "the README's install failed"
    cmp -s "$work/out" <(report_and_status) || fail "installed, it printed: $(cat "$work/out")"
    installed=$(platform_of "$work/home/.local/bin/parse_record" 2>/dev/null || echo "no program")
    [[ $name == *-"$installed" ]] || fail "$file holds $installed"
    find "$work/home/.local" -mindepth 1 | LC_ALL=C sort | sed "s|^$work/home/.local/||" >"$work/installed"
    user_runs "$work/download" sh -ec "$(block "Remove it")" || fail "the README's removal failed"
    left=$(find "$work/home/.local" -mindepth 1 | sed "s|^$work/home/.local/|~/.local/|")
    [ -z "$left" ] || fail "the README's removal left: $left"
else
    folder=$work/download/parse_record
    user_runs "$work/download" unzip -q "$file" -d parse_record || fail "unzip failed"
    # Its README is the one for those who downloaded it: it says how to check
    # this zip, on Windows and on Linux, and asks for no build.
    for line in "certutil -hashfile $file SHA256" "type $file.sha256" "sha256sum -c $file.sha256" \
        'rmdir /s /q "%LOCALAPPDATA%\Programs\parse_record"'; do
        grep -qF -- "$line" "$folder/README.txt" || fail "README.txt does not say: $line"
    done
    ! grep -qE 'git clone|cmake ' "$folder/README.txt" || fail "README.txt asks for a build"
    installed=$(platform_of "$folder/parse_record.exe" 2>/dev/null || echo "no program")
    [[ $name == *-"$installed" ]] || fail "$file holds $installed"
    if [ ${#runner[@]} -eq 0 ]; then
        echo "the exe is not run: this build has no way to run a Windows program"
    else
        status=0
        (cd "$folder" && "${runner[@]}" "$folder/parse_record.exe") >"$work/out" 2>"$work/err" </dev/null ||
            status=$?
        [ "$status" = 0 ] || fail "parse_record.exe exited $status"
        # A Windows program's text lines end with CR LF.
        sed 's/$/\r/' "$expected" >"$work/expected-crlf"
        cmp -s "$work/out" "$work/expected-crlf" || fail "parse_record.exe printed: $(cat "$work/out")"
        [ ! -s "$work/err" ] || fail "parse_record.exe said on standard error: $(cat "$work/err")"
    fi
    rm -rf "$folder"
    [ ! -e "$folder" ] || fail "its folder could not be removed"
fi

[ "$failed" = 0 ] && echo "$file: checked as downloaded, installed, run and removed"
exit "$failed"
