#!/usr/bin/env bash
# One of the project's checks that are not the test suite, by name: the
# checks preset runs each as a CTest test (cmake/project-checks.cmake), and
# `ctest --preset checks -R NAME` or `-L LABEL` runs one alone. A check whose
# tool is missing exits 77 (skipped), in one line naming the Debian package.
#
# usage: .ci/check.sh NAME [ARGUMENT...]     (from anywhere)
set -euo pipefail
# shellcheck source=.ci/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: .ci/check.sh NAME [ARGUMENT...]" >&2; exit 2; }
check=$1
shift

# Skips the check unless every tool named is installed: tool=package...,
# where a tool that takes two packages names both, with a blank between.
need() {
    local pair tool package missing=""
    for pair in "$@"; do
        tool=${pair%%=*}
        package=${pair#*=}
        case $package in
        *' '*) package="packages ${package% *} and ${package##* }" ;;
        *) package="package $package" ;;
        esac
        command -v "$tool" >/dev/null || missing+=" $tool (Debian $package)"
    done
    [ -z "$missing" ] && return 0
    echo "SKIP $check: not installed:$missing"
    exit 77
}
fail() {
    echo "$check: $*" >&2
    exit 1
}

# The version of the workflow validator that --tools fetches.
validator_dir=build/ci-tools
validator_packages=(@action-validator/cli@0.6.0 @action-validator/core@0.6.0)

case $check in
clang_format)
    need clang-format=clang-format git=git
    git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
    ;;
shellcheck)
    need shellcheck=shellcheck git=git
    git ls-files '*.sh' .ci/run | xargs shellcheck
    ;;
links)
    need git=git
    # Every relative link in the documents names a file or folder that
    # exists, and an anchor (#...) a heading of its Markdown file, as GitHub
    # makes a heading's anchor: lower case, punctuation dropped, blanks as
    # dashes.
    anchors_of() { # markdown file
        sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr '[:upper:]' '[:lower:]' |
            sed 's/[^[:alnum:] _-]//g; s/ /-/g'
    }
    status=0
    for doc in $(git ls-files '*.md'); do
        links=$(grep -o '](\([^) ]*\))' "$doc" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:' || true)
        for link in $links; do
            target=${link%%#*}
            file=$(dirname "$doc")/$target
            [ -n "$target" ] || file=$doc
            if [ ! -e "$file" ]; then
                echo "$doc: broken link to $target" >&2
                status=1
            elif [ "$link" != "$target" ] && [ "${file%.md}" != "$file" ] &&
                ! anchors_of "$file" | grep -qxF -- "${link#*#}"; then
                echo "$doc: broken link to $link: $file has no heading with that anchor" >&2
                status=1
            fi
        done
    done
    exit "$status"
    ;;
ci_presets)
    # CI builds each preset as its users do, with warnings as errors: each
    # configure preset P that this host lists has a ci-P, whose cache
    # variables are P's and CMAKE_COMPILE_WARNING_AS_ERROR=ON, and a
    # workflow ci-P, which .ci/run runs.
    need cmake=cmake
    names() { sed -n 's/^ *"\([^"]*\)".*/\1/p'; }
    variables() { # preset
        cmake --preset "$1" -N | sed -n 's/^  \(.\)/\1/p' | sort
    }
    mapfile -t presets < <(cmake --list-presets | names | grep -v '^ci-')
    [ ${#presets[@]} -gt 0 ] || fail "cmake --list-presets lists no preset"
    workflows=$(cmake --workflow --list-presets | names)
    status=0
    for preset in "${presets[@]}"; do
        expected=$({ variables "$preset"; echo 'CMAKE_COMPILE_WARNING_AS_ERROR="ON"'; } | sort -u)
        if ! actual=$(variables "ci-$preset" 2>&1); then
            echo "$check: no configure preset ci-$preset: $actual" >&2
            status=1
        elif [ "$actual" != "$expected" ]; then
            echo "$check: ci-$preset's cache variables are not $preset's with warnings as errors:" >&2
            diff <(echo "$expected") <(echo "$actual") >&2 || true
            status=1
        fi
        grep -qx "ci-$preset" <<<"$workflows" || { echo "$check: no workflow ci-$preset" >&2; status=1; }
    done
    exit "$status"
    ;;
expected_skips)
    # .ci/run fails a preset's run on any skip that its list in
    # tests/expected-skips/ does not name with that reason. The comparison,
    # on ctest's report of a mingw-x86 run and on that report changed; then
    # the default preset's suite, built and run in FOLDER, against its list.
    [ $# = 1 ] || fail "usage: .ci/check.sh $check FOLDER"
    out=$1
    need c++=g++ make=make
    lists=tests/expected-skips
    report=$lists/fixtures/mingw-x86-junit.xml
    compare() { # expected-status expected-output list report
        local output status=0
        output=$(bash .ci/expected-skips.sh "$3" "$4" 2>&1) || status=$?
        if [ "$status" != "$1" ] || [ "$output" != "$2" ]; then
            fail "for $3 and $4, expected-skips.sh said (status $status): \"$output\"; expected (status $1): \"$2\""
        fi
    }
    rm -rf "$out"
    mkdir -p "$out"
    compare 0 "" "$lists/mingw-x86.txt" "$report"
    # A skip that the list does not name, and one whose reason changed.
    grep -v '^stdout_full: ' "$lists/mingw-x86.txt" >"$out/unlisted.txt"
    compare 1 "unexpected skip: stdout_full: Windows has no /dev/full" "$out/unlisted.txt" "$report"
    sed 's|^stdout_full: .*|stdout_full: Windows has no /dev/null|' "$lists/mingw-x86.txt" >"$out/reason.txt"
    compare 1 'skip of stdout_full: reason "Windows has no /dev/full", expected "Windows has no /dev/null"' \
        "$out/reason.txt" "$report"
    # A listed case that ran is no fault.
    { cat "$lists/mingw-x86.txt"; echo "report: a case that ran"; } >"$out/ran.txt"
    compare 0 "" "$out/ran.txt" "$report"
    # The default suite, with the compiler of the preset's build.
    cmake --preset default -B "$out/default" >"$out/default.log" 2>&1 ||
        { cat "$out/default.log" >&2; fail "the default preset does not configure"; }
    cmake --build "$out/default" >>"$out/default.log" 2>&1 ||
        { cat "$out/default.log" >&2; fail "the default preset does not build"; }
    ctest --test-dir "$out/default" --no-tests=error --output-junit junit.xml >>"$out/default.log" 2>&1 ||
        { cat "$out/default.log" >&2; fail "the default suite failed"; }
    bash .ci/expected-skips.sh "$lists/default.txt" "$out/default/junit.xml" ||
        fail "the default suite skipped where $lists/default.txt says it does not"
    ;;
tool_skips)
    # A check whose tool is missing skips in one line naming its package:
    # the checks that need Wine, where PATH has no wine (FOLDER/bin holds
    # a link to every other program of /usr/bin).
    [ $# = 1 ] || fail "usage: .ci/check.sh $check FOLDER"
    out=$1
    rm -rf "$out"
    mkdir -p "$out/bin"
    for tool in /usr/bin/*; do
        case ${tool##*/} in
        wine*) ;;
        *) ln -s "$tool" "$out/bin/" ;;
        esac
    done
    for name in clang_tidy release_packages; do
        status=0
        output=$(PATH=$out/bin bash .ci/check.sh "$name" "$out/$name" 2>&1) || status=$?
        case $status:$output in
        "77:SKIP $name: not installed:"*" wine (Debian packages wine and wine32:i386)"*) ;;
        *) fail "$name, where PATH has no wine, did not skip naming wine and wine32:i386 (status $status): $output" ;;
        esac
    done
    ;;
workflow_pins)
    # Every action is pinned to a full commit, with its version beside it.
    status=0
    for workflow in .github/workflows/*.yml; do
        if grep -nE '^\s*(- )?uses:' "$workflow" | grep -vE 'uses: [^@ ]+@[0-9a-f]{40} # v[0-9]'; then
            echo "$workflow: an action above is not pinned to a full commit SHA with its version" >&2
            status=1
        fi
    done
    exit "$status"
    ;;
workflow_validator)
    # The validator is the project's own tool, not a Debian package: it is
    # fetched under build/ with npm (.ci/run --tools, or this check's
    # `fetch`). A machine that has one on PATH may use it.
    validator=$validator_dir/node_modules/.bin/action-validator
    if [ ! -x "$validator" ]; then
        validator=$(command -v action-validator) ||
            { echo "SKIP $check: not fetched: .ci/run --tools fetches it under $validator_dir with npm, no root needed"; exit 77; }
    fi
    for workflow in .github/workflows/*.yml; do
        "$validator" "$workflow"
    done
    ;;
fetch_validator)
    # Not a test: fetches the validator, keeping npm's cache and logs under
    # build/ too, so that nothing is written in HOME.
    need npm=npm
    mkdir -p "$validator_dir/npm-cache"
    npm_config_cache=$PWD/$validator_dir/npm-cache npm_config_logs_dir=$PWD/$validator_dir/npm-logs \
        npm_config_update_notifier=false \
        npm install --prefix "$validator_dir" --no-save --no-audit --no-fund "${validator_packages[@]}" >/dev/null
    ;;
man_mandoc | man_groff | man_man)
    [ $# = 1 ] || fail "usage: .ci/check.sh $check MANUAL-PAGE"
    page=$1
    case $check in
    man_mandoc)
        need mandoc=mandoc
        mandoc -T lint -W warning "$page"
        ;;
    man_groff)
        need groff=groff-base
        # groff reports its warnings but still exits 0.
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "$warnings"
        ;;
    man_man)
        need man=man-db
        warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$warnings"
        ;;
    esac
    ;;
clang_tidy)
    # Each source as its own build compiles it: the POSIX files from the
    # clang preset's compile database, the Windows files from mingw-x86's,
    # which clang reads as a MinGW target with the MinGW compiler's own
    # header folders. Both are configured (not built) here, in FOLDER.
    [ $# = 1 ] || fail "usage: .ci/check.sh $check FOLDER"
    out=$1
    # The mingw-x86 configure, tests included, needs Wine.
    need clang-tidy=clang-tidy clang++=clang i686-w64-mingw32-g++-win32=g++-mingw-w64-i686 git=git \
        "wine=wine wine32:i386"
    for preset in clang mingw-x86; do
        cmake --preset "$preset" -B "$out/$preset" >"$out.$preset.log" 2>&1 ||
            { cat "$out.$preset.log" >&2; fail "the $preset preset does not configure"; }
    done
    sources_of() { # build folder
        sed -n 's|^ *"file": "\(.*\.cpp\)",\{0,1\}$|\1|p' "$1/compile_commands.json"
    }
    mingw_args=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc)
    while read -r folder; do
        mingw_args+=("--extra-arg=-isystem$folder")
    done < <(i686-w64-mingw32-g++-win32 -E -x c++ - -v </dev/null 2>&1 |
        sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/s/^ //p')
    sources_of "$out/clang" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$out/clang"
    sources_of "$out/mingw-x86" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$out/mingw-x86" "${mingw_args[@]}"
    # No source goes unchecked.
    unchecked=$(comm -23 <(git ls-files '*.cpp' | sed "s|^|$PWD/|" | sort) \
        <({ sources_of "$out/clang"; sources_of "$out/mingw-x86"; } | sort -u))
    [ -z "$unchecked" ] || fail "checked none of: $unchecked"
    ;;
plain_build)
    # No preset: a dynamic, position-independent program, as a distribution
    # builds it, tested like the rest, in FOLDER.
    [ $# = 1 ] || fail "usage: .ci/check.sh $check FOLDER"
    out=$1
    need readelf=binutils c++=g++ make=make
    cmake -S . -B "$out" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$out"
    ctest --test-dir "$out" --output-on-failure
    # A position-independent executable has the ELF type DYN and asks for a
    # program interpreter (a shared library has none, nor has a static PIE);
    # a dynamic one needs shared libraries.
    plain=$out/parse_record
    elf_type=$(readelf -h "$plain" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
    { [ "$elf_type" = DYN ] && readelf -l "$plain" | grep -q 'Requesting program interpreter'; } ||
        fail "the plain build is not a position-independent executable (ELF type $elf_type)"
    readelf -d "$plain" | grep -q '(NEEDED)' || fail "the plain build is not linked dynamically"
    ;;
release_packages)
    # Each release workflow twice, to the same bytes. PARSE_RECORD_PRIVILEGED=yes
    # (as .ci/run --privileged sets it) or CI=true, as root: the second copy
    # as another user, on a tmpfs of its own.
    # The mingw-x86 release workflow tests the exe under Wine.
    need git=git strip=binutils i686-w64-mingw32-g++-win32=g++-mingw-w64-i686 \
        i686-w64-mingw32-objdump=binutils-mingw-w64-i686 "wine=wine wine32:i386"
    if [ "${PARSE_RECORD_PRIVILEGED:-}" = yes ]; then
        exec bash .ci/reproducible.sh --privileged
    fi
    exec bash .ci/reproducible.sh
    ;;
check_release)
    # A tag that does not name the project's version is refused.
    output=$(bash .ci/check-release.sh v0.0.0-not-the-version 2>&1) &&
        fail "accepted the tag v0.0.0-not-the-version: $output"
    grep -q "does not name the project's version" <<<"$output" || fail "$output"
    echo "refused v0.0.0-not-the-version: $output"
    ;;
startup_benchmark)
    need hyperfine=hyperfine valgrind=valgrind /usr/bin/time=time cc=gcc
    # A few runs: enough to catch a program that waits before it exits.
    exec sh bench/startup.sh "${1:-30}"
    ;;
*)
    echo ".ci/check.sh: no check named $check" >&2
    exit 2
    ;;
esac
