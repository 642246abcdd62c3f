#!/usr/bin/env bash
# The fault table's runner: each tests/faults/NAME.patch is a plausible bug,
# with the presets where it shows and the tests that must fail for it.
#
#   run.sh fault SOURCE FAULTS_DIR NAME   one row: exit 0 when every listed
#                                         test failed with the fault, 1 when
#                                         one went through (or the row cannot
#                                         be tried), 77 when no preset of the
#                                         row configures on this machine
#   run.sh table SOURCE                   every row well formed: exit 0 or 1
#
# A row's presets are tried in FAULTS_DIR/PRESET/src, a git checkout of the
# tree under test, uncommitted and new files included, built incrementally
# in its build/ folder (ignored there, as in any checkout; the release
# checks' copies lie in it, inside the checkout): only what the fault
# touches rebuilds. A row that changes what CMake reads only into a new
# cache (a toolchain file, CMakePresets.json) is configured afresh, and so
# is the next row after it, which starts from the preset's own cache again.
# Before the fault, the listed tests must pass on that tree (once per tree and
# test), or the row would prove nothing; after it the tree is put back.
# CTest runs the rows of one preset one after another (RESOURCE_LOCK).
set -euo pipefail

# Nothing of the caller's language or git settings reaches what is read here.
export LC_ALL=C
unset LANGUAGE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY \
    GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_CEILING_DIRECTORIES
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=faults GIT_AUTHOR_EMAIL=faults@localhost \
    GIT_COMMITTER_NAME=faults GIT_COMMITTER_EMAIL=faults@localhost

usage() {
    echo "usage: run.sh fault SOURCE FAULTS_DIR NAME | run.sh table SOURCE" >&2
    exit 2
}

# What a preset needs beyond the default toolchain, as tool=package: without
# one, the row skips on that preset, naming the package.
needs_of() { # preset
    case $1 in
    clang) echo clang++=clang ;;
    libcxx) echo clang++=clang ;;
    mingw-x86) echo i686-w64-mingw32-g++=g++-mingw-w64-i686 i686-w64-mingw32-windres=binutils-mingw-w64-i686 wine=wine ;;
    *) ;;
    esac
}

# A row's header, before its diff: FIELD lines into the arrays below, or the
# reason it is malformed on stderr (exit 1).
fault_title=""
fails_presets=()
fails_tests=()
equivalents=()
with_presets=()
with_tests=()
read_row() { # file presets...
    local file=$1 line key value presets tests preset
    shift
    local -A known=()
    for preset in "$@"; do known[$preset]=1; done
    fault_title=""
    fails_presets=()
    fails_tests=()
    equivalents=()
    with_presets=()
    with_tests=()
    local status=0 where
    local -i number=0
    while IFS= read -r line || [ -n "$line" ]; do
        number+=1
        case $line in "diff --git "*) break ;; esac
        where="$file:$number"
        [ -n "${line//[[:space:]]/}" ] || continue
        key=${line%%:*}
        value=${line#*:}
        value=${value# }
        case $key in
        Fault)
            [ -z "$fault_title" ] || { echo "$where: a second Fault line" >&2; status=1; }
            [ -n "$value" ] || { echo "$where: an empty Fault line" >&2; status=1; }
            fault_title=$value
            ;;
        Fails | Equivalent | With)
            if [[ $value != *" | "* ]]; then
                echo "$where: $key wants 'PRESET... | ...'" >&2
                status=1
                continue
            fi
            presets=${value%% | *}
            tests=${value#* | }
            if [ -z "${presets// /}" ] || [ -z "${tests// /}" ]; then
                echo "$where: $key names no preset or nothing after '|'" >&2
                status=1
            fi
            for preset in $presets; do
                [ -n "${known[$preset]:-}" ] || { echo "$where: $key names an unknown preset: $preset" >&2; status=1; }
                case $key in
                Fails)
                    fails_presets+=("$preset")
                    fails_tests+=("$tests")
                    ;;
                With)
                    with_presets+=("$preset")
                    with_tests+=("$tests")
                    ;;
                *) equivalents+=("$preset: $tests") ;;
                esac
            done
            ;;
        *)
            echo "$where: not a header line (Fault:, Fails:, With:, Equivalent:): $line" >&2
            status=1
            ;;
        esac
    done <"$file"
    [ -n "$fault_title" ] || { echo "$file: no Fault line" >&2; status=1; }
    [ ${#fails_presets[@]} -gt 0 ] || { echo "$file: no Fails line" >&2; status=1; }
    local seen="" index
    for index in "${!fails_presets[@]}"; do
        case " $seen " in *" ${fails_presets[$index]} "*)
            echo "$file: two Fails lines name preset ${fails_presets[$index]}" >&2
            status=1
            ;;
        esac
        seen+=" ${fails_presets[$index]}"
    done
    # With: tests that run beside a preset's listed ones, unjudged.
    for preset in "${with_presets[@]}"; do
        case " $seen " in *" $preset "*) ;; *)
            echo "$file: a With line names preset $preset, which no Fails line does" >&2
            status=1
            ;;
        esac
    done
    return "$status"
}

# The presets that CMakePresets.json gives this host, one a line.
presets_of() { # source
    (cd "$1" && cmake --list-presets) | sed -n 's/^ *"\([^"]*\)".*/\1/p'
}

# The tests that the rows list for one preset, each once.
tests_of() { # source preset presets...
    local source=$1 preset=$2 row index
    shift 2
    for row in "$source"/tests/faults/*.patch; do
        (
            read_row "$row" "$@" 2>/dev/null || true
            for index in "${!fails_presets[@]}"; do
                [ "${fails_presets[$index]}" != "$preset" ] || echo "${fails_tests[$index]}"
            done
        )
    done | tr ' ' '\n' | sed '/^$/d' | sort -u
}

# The With tests of the row read last for one preset, one a line.
with_of() { # preset
    local index
    for index in "${!with_presets[@]}"; do
        [ "${with_presets[$index]}" != "$1" ] || echo "${with_tests[$index]}"
    done | tr ' ' '\n' | sed '/^$/d'
}

# Whether a diff changes what CMake reads only when it makes a cache: a
# toolchain file's flags (CMAKE_CXX_FLAGS_INIT), a preset's cache variables.
needs_fresh_configure() { # row
    grep -q -E '^diff --git a/(cmake/toolchains/[^ ]*|CMakePresets\.json) ' "$1"
}

# Every row well formed, and every diff one that changes something and
# applies to the tree as it is.
table() { # source
    local source=$1 file status=0
    local -a presets=()
    mapfile -t presets < <(presets_of "$source")
    [ ${#presets[@]} -gt 0 ] || { echo "cmake --list-presets lists no preset in $source" >&2; exit 1; }
    local -a rows=("$source"/tests/faults/*.patch)
    [ -e "${rows[0]}" ] || { echo "no rows in $source/tests/faults" >&2; exit 1; }
    for file in "${rows[@]}"; do
        local name
        name=$(basename "$file" .patch)
        if [[ ! $name =~ ^[a-z0-9_]+$ ]]; then
            echo "$file: a row's name is lower case letters, digits and _" >&2
            status=1
        fi
        read_row "$file" "${presets[@]}" || status=1
        if ! grep -q '^diff --git ' "$file" || [ -z "$(git -C "$source" apply --numstat "$file" 2>/dev/null)" ]; then
            echo "$file: its diff changes nothing" >&2
            status=1
        elif ! git -C "$source" apply --check "$file" 2>/dev/null; then
            echo "$file: its diff no longer applies to the tree: $(git -C "$source" apply --check "$file" 2>&1 | head -n 1)" >&2
            status=1
        fi
    done
    [ "$status" = 0 ] && echo "${#rows[@]} rows, each well formed and applying to the tree"
    return "$status"
}

# FAULTS_DIR/PRESET/src made the tree under test, as a commit of its own
# (checks such as git archive need one); files the last row changed back.
tree_commit=""
prepare_tree() { # source preset_dir
    local source=$1 dir=$2 objects index tree head date
    mkdir -p "$dir/logs" "$dir/clean"
    [ -d "$dir/src/.git" ] || git init -q "$dir/src"
    objects=$(git -C "$source" rev-parse --path-format=absolute --git-path objects)
    echo "$objects" >"$dir/src/.git/objects/info/alternates"
    # The tree as it is, uncommitted and new files too (not the ignored
    # ones), through an index of its own: the source's own stays as it is.
    index=$dir/index
    cp "$(git -C "$source" rev-parse --path-format=absolute --git-path index)" "$index"
    GIT_INDEX_FILE=$index GIT_OBJECT_DIRECTORY=$dir/src/.git/objects GIT_ALTERNATE_OBJECT_DIRECTORIES=$objects \
        git -C "$source" add -A
    tree=$(GIT_INDEX_FILE=$index GIT_OBJECT_DIRECTORY=$dir/src/.git/objects GIT_ALTERNATE_OBJECT_DIRECTORIES=$objects \
        git -C "$source" write-tree)
    head=$(git -C "$source" rev-parse HEAD)
    # The same tree gives the same commit, so a test once passed on it need
    # not run again.
    date=$(git -C "$source" log -1 --format=%cI HEAD)
    tree_commit=$(GIT_AUTHOR_DATE=$date GIT_COMMITTER_DATE=$date \
        git -C "$dir/src" -c commit.gpgSign=false commit-tree "$tree" -p "$head" -m "the tree under test")
    restore_tree "$dir"
}
restore_tree() { # preset_dir
    git -C "$1/src" reset -q --hard "$tree_commit"
    git -C "$1/src" clean -q -f -d
}

# What each test ran by `ctest` became, as "NAME STATUS" lines, from its log.
statuses_in() { # log
    sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) [ .]*(\*\*\*)?([A-Za-z][A-Za-z ]*[A-Za-z]).*/\1 \3/p' "$1"
}

# Configures (on the cache there, or afresh where DIR/fresh says the cache
# was made from another tree), builds and runs the listed tests of one preset in its
# tree, the log in LOG. FRESH 1: this tree is configured afresh and its cache
# is not the preset's own. Exit 3 when the configure or build fails.
build_and_run() { # preset_dir preset log fresh tests...
    local dir=$1 preset=$2 log=$3 fresh=$4 regex fixture_lock
    shift 4
    regex="^($(
        IFS='|'
        echo "$*"
    ))\$"
    {
        [ "$fresh" = 0 ] || touch "$dir/fresh"
        if [ -f "$dir/fresh" ]; then
            (cd "$dir/src" && cmake --preset "$preset" --fresh) || return 3
            [ "$fresh" = 1 ] || rm -f "$dir/fresh"
        else
            (cd "$dir/src" && cmake --preset "$preset") || return 3
        fi
        (cd "$dir/src" && cmake --build --preset "$preset") || return 3
        (cd "$dir/src" && ctest --preset "$preset" -R "$regex" -j "$(($# < 8 ? $# : 8))") || true
        # A Wine fixture that this ctest left to its guard (a row's wine_stop
        # that stops nothing) is swept once ctest has gone: the next run
        # waits for that, or the sweep ends its own wine_start.
        fixture_lock=$dir/src/build/$preset/wine-fixture/suite.lock
        if [ -f "$fixture_lock" ] && ! flock -w 120 "$fixture_lock" true; then
            echo "the Wine fixture's lock $fixture_lock was not let go in 120 s"
        fi
        # What the build and the tests start (a Wine server) does not hold
        # the preset's lock.
    } >"$log" 2>&1 {lock}>&-
}

# One row, on each of its presets.
fault() { # source faults_dir name
    local source=$1 faults_dir=$2 name=$3 file
    file=$source/tests/faults/$name.patch
    [ -f "$file" ] || { echo "fault $name: no row $file" >&2; exit 1; }
    local -a presets=()
    mapfile -t presets < <(presets_of "$source")
    read_row "$file" "${presets[@]}" || { echo "fault $name: the row is malformed (above)"; exit 1; }
    git -C "$source" rev-parse --git-dir >/dev/null 2>&1 ||
        { echo "SKIP fault $name: $source is not a git checkout, which the rows are tried in"; exit 77; }
    echo "fault $name: $fault_title"
    local line
    for line in "${equivalents[@]}"; do echo "  equivalent on $line"; done

    local -i tried=0
    local status=0 index preset dir log test got pair tool missing lock="" fresh=0
    local -a tests=() not_clean=() beside=()
    ! needs_fresh_configure "$file" || fresh=1
    local -A outcome=()
    for index in "${!fails_presets[@]}"; do
        preset=${fails_presets[$index]}
        read -r -a tests <<<"${fails_tests[$index]}"
        mapfile -t beside < <(with_of "$preset")
        missing=""
        for pair in $(needs_of "$preset"); do
            tool=${pair%%=*}
            command -v "$tool" >/dev/null || missing+=" $tool (Debian package ${pair#*=})"
        done
        if [ -n "$missing" ]; then
            echo "SKIP fault $name on $preset: not installed:$missing"
            continue
        fi
        tried+=1
        dir=$faults_dir/$preset
        # Another ctest in this build (or one of another tree that shares
        # it) waits here for the preset's tree rather than change it midway.
        mkdir -p "$dir"
        if [ -n "$lock" ]; then exec {lock}>&-; fi
        exec {lock}>"$dir/lock"
        if ! flock -n "$lock"; then
            echo "fault $name, $preset: another run is trying a row in $dir: waiting for it to end"
            flock "$lock"
        fi
        prepare_tree "$source" "$dir"
        if ! git -C "$dir/src" apply --check "$file" 2>"$dir/logs/$name-apply.log"; then
            echo "fault $name, $preset: the row no longer applies: $(head -n 1 "$dir/logs/$name-apply.log")"
            status=1
            continue
        fi

        # The listed tests on the tree without the fault: each must pass.
        # Where one has not yet passed on this tree, those of every row of
        # the preset run with it, in one run of ctest, not one per row.
        not_clean=()
        for test in "${tests[@]}"; do
            [ -f "$dir/clean/$tree_commit-$test" ] || not_clean+=("$test")
        done
        if [ ${#not_clean[@]} -gt 0 ]; then
            local -a pending=()
            mapfile -t pending < <(
                for test in $(tests_of "$source" "$preset" "${presets[@]}") "${not_clean[@]}"; do
                    [ -f "$dir/clean/$tree_commit-$test" ] || echo "$test"
                done | sort -u
            )
            log=$dir/logs/$name-without.log
            if ! build_and_run "$dir" "$preset" "$log" 0 "${pending[@]}" "${beside[@]}"; then
                echo "fault $name, $preset: the tree without the fault does not build here (log: $log):"
                tail -n 20 "$log"
                status=1
                continue
            fi
            outcome=()
            while read -r test got; do outcome[$test]=$got; done < <(statuses_in "$log")
            for test in "${pending[@]}"; do
                [ "${outcome[$test]:-}" != Passed ] || touch "$dir/clean/$tree_commit-$test"
            done
            for test in "${not_clean[@]}"; do
                # One that is not a test here is named once, below.
                got=${outcome[$test]:-}
                [ -n "$got" ] || continue
                if [ "$got" = Passed ]; then
                    echo "fault $name, $preset, $test: passes without the fault"
                else
                    echo "fault $name, $preset, $test: without the fault too, $got: the row proves nothing here (log: $log)"
                    status=1
                fi
            done
        fi

        if ! git -C "$dir/src" apply "$file" 2>"$dir/logs/$name-apply.log"; then
            echo "fault $name, $preset: the row no longer applies: $(head -n 1 "$dir/logs/$name-apply.log")"
            restore_tree "$dir"
            status=1
            continue
        fi
        log=$dir/logs/$name.log
        if ! build_and_run "$dir" "$preset" "$log" "$fresh" "${tests[@]}" "${beside[@]}"; then
            echo "fault $name, $preset: the tree with the fault does not build (log: $log):"
            tail -n 20 "$log"
            restore_tree "$dir"
            status=1
            continue
        fi
        restore_tree "$dir"
        outcome=()
        while read -r test got; do outcome[$test]=$got; done < <(statuses_in "$log")
        for test in "${tests[@]}"; do
            got=${outcome[$test]:-not a test of this preset}
            case $got in
            Failed) echo "fault $name, $preset, $test: failed, as it must" ;;
            Timeout) echo "fault $name, $preset, $test: went through: timed out at CTest's limit, not failed by the case (log: $log)"; status=1 ;;
            *) echo "fault $name, $preset, $test: went through: $got (log: $log)"; status=1 ;;
            esac
        done
    done
    if [ "$tried" = 0 ]; then
        echo "SKIP fault $name: no preset of the row configures on this machine (above)"
        exit 77
    fi
    return "$status"
}

[ $# -ge 2 ] || usage
case $1 in
fault)
    [ $# = 4 ] || usage
    # exit here: bash reads no further in a script edited meanwhile.
    fault "$(cd "$2" && pwd)" "$3" "$4"
    exit
    ;;
table)
    [ $# = 2 ] || usage
    table "$(cd "$2" && pwd)"
    exit
    ;;
*) usage ;;
esac
