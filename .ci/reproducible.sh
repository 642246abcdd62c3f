#!/usr/bin/env bash
# Checks the release packages: builds each of them with its release workflow
# from a clone of HEAD, then again from a git archive export of HEAD, twice
# by reprotest (another day's clock, umask, locale, time zone, build path,
# home, environment, kernel, CPUs), and once more from a clone as another
# user on another filesystem with the other MinGW thread model (what
# reprotest does not vary here), and checks that all give the same bytes and
# that each package holds what users are told. docs/releasing.md
# ("Reproducible packages") says what differs and what is checked. Exits 1
# when anything differs, showing where.
#
# usage: .ci/reproducible.sh [--privileged]     (from anywhere)
#   --privileged (or CI=true), as root: the last copy is built on a tmpfs
#   mounted for it, as another user; without it, as the same user, on
#   /dev/shm where that is a tmpfs with 3 GB free.
set -euo pipefail
# shellcheck source=.ci/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
root=$(pwd)
privileged=no
case ${1:-} in
--privileged) privileged=yes ;;
'') ;;
*) echo "usage: .ci/reproducible.sh [--privileged]" >&2; exit 2 ;;
esac
if [ "$privileged" = yes ] && [ "$(id -u)" != 0 ]; then
    echo ".ci/reproducible.sh: --privileged needs root" >&2
    exit 2
fi
[ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && privileged=yes
# The release workflows of CMakePresets.json, and the presets they build:
# release-<preset>, each in build/<preset>.
mapfile -t workflows < <(cmake --workflow --list-presets | sed -n 's/^ *"\(release-[^"]*\)".*/\1/p')
[ ${#workflows[@]} -gt 0 ] || { echo "cmake --workflow --list-presets lists no release-* workflow" >&2; exit 1; }
for pair in reprotest=reprotest faketime=faketime; do
    command -v "${pair%%=*}" >/dev/null ||
        { echo "SKIP release_packages: not installed: ${pair%%=*} (Debian package ${pair#*=})"; exit 77; }
done
other_uid=65534
scratch=$root/build/reproducible
outside=""
shm=""

# Wine's server leaves its process group (it is a daemon), so an interrupt
# that ends the jobs may leave it and its programs: end, by their ids, the
# processes whose Wine prefix lies in one of these folders.
end_wine_in() { # folder...
    local environ prefix folder pid
    for environ in /proc/[0-9]*/environ; do
        prefix=$(tr '\0' '\n' 2>/dev/null <"$environ" | sed -n 's/^WINEPREFIX=//p') || continue
        for folder in "$@"; do
            [ -n "$folder" ] || continue
            case $prefix in
            "$folder"/*)
                pid=${environ#/proc/}
                kill -KILL "${pid%/environ}" 2>/dev/null || true
                ;;
            esac
        done
    done
}
cleanup() {
    end_wine_in "$scratch" "$outside" "$shm"
    if [ -n "$outside" ]; then
        if mountpoint -q "$outside" 2>/dev/null; then
            umount "$outside"
        fi
        rm -rf "$outside"
    fi
    if [ -n "$shm" ]; then
        rm -rf "$shm"
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cleanup
mkdir -p "$scratch"
outside=$(mktemp -d /tmp/parse_record-reproducible.XXXXXX)

# What the second copy does not differ in, said once.
not_tried=()
# A tmpfs of our own there when asked, else a folder on /dev/shm, else the
# folder as it is.
second_base=$outside
if [ "$privileged" = yes ] && mount -t tmpfs -o size=4g,mode=1777 tmpfs "$outside" 2>/dev/null; then
    :
elif [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
    [ "$(df -P -k /dev/shm | awk 'NR == 2 { print $4 }')" -gt 3000000 ]; then
    shm=$(mktemp -d /dev/shm/parse_record-reproducible.XXXXXX)
    second_base=$shm
else
    not_tried+=("the filesystem (no tmpfs with 3 GB free: both on $(stat -f -c %T "$outside"))")
fi
chmod 1777 "$outside" "$second_base"

# The sources: HEAD, and the work tree's changes where it has any (tracked
# or not ignored), committed in a scratch clone with HEAD's dates, so that
# what is checked is the tree as it is, and its time is HEAD's.
sources=$scratch/sources
git clone --quiet --no-hardlinks "$root" "$sources"
git -C "$root" diff --binary HEAD | git -C "$sources" apply --allow-empty
git -C "$root" ls-files -z --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$sources" -xf -
git -C "$sources" add -A
if ! git -C "$sources" diff --cached --quiet; then
    echo "HEAD and the work tree's changes"
    GIT_AUTHOR_DATE=$(git -C "$root" log -1 --format=%ad --date=raw) \
        GIT_COMMITTER_DATE=$(git -C "$root" log -1 --format=%cd --date=raw) \
        git -C "$sources" -c user.name=reproducible -c user.email=reproducible@localhost \
        commit --quiet --no-verify -m "the work tree"
fi
# As a bundle that any user can clone, with no question of who owns the
# repository: one for each copy, where its user can read it.
git -C "$sources" bundle create --quiet "$scratch/head.bundle" HEAD
cp "$scratch/head.bundle" "$second_base/head.bundle"
chmod 644 "$scratch/head.bundle" "$second_base/head.bundle"

run_as_other=()
second_uid=$(id -u)
if [ "$privileged" = yes ] && command -v setpriv >/dev/null; then
    run_as_other=(setpriv --reuid="$other_uid" --regid="$other_uid" --clear-groups)
    second_uid=$other_uid
else
    not_tried+=("the user (both built as uid $second_uid)")
fi
if [ ${#not_tried[@]} -gt 0 ]; then
    echo "NOTE: not tried$([ "$privileged" = yes ] || echo ' without --privileged as root'): $(printf '%s; ' "${not_tried[@]}" | sed 's/; $//')" >&2
fi
if ! "${run_as_other[@]}" test -r "$second_base/head.bundle"; then
    echo "uid $second_uid cannot read $second_base/head.bundle: a folder above it is closed" \
        "to that user ($(namei -m "$second_base" | awk 'NR > 1 { printf "%s %s; ", $1, $2 }'))" >&2
    exit 1
fi

# Debian's i686-w64-mingw32-g++ is an alternative between the win32 and the
# posix thread model: on the second copy's PATH it names the posix one.
status=0
posix_first=$second_base/posix-first
mkdir -p "$posix_first"
for tool in gcc g++ c++; do
    if [ -x "/usr/bin/i686-w64-mingw32-$tool-posix" ]; then
        ln -s "/usr/bin/i686-w64-mingw32-$tool-posix" "$posix_first/i686-w64-mingw32-$tool"
    fi
done

build_in() { # folder bundle umask TZ LC_ALL PATH [command prefix...]
    local dir=$1 bundle=$2 mask=$3 zone=$4 locale=$5 path=$6
    shift 6
    mkdir -p "$(dirname "$dir")" "$dir.home"
    if [ $# -gt 0 ]; then
        chown "$other_uid:$other_uid" "$(dirname "$dir")" "$dir.home"
    fi
    # The release workflows side by side, each build on every core.
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$@" env -i PATH="$path" HOME="$dir.home" TZ="$zone" LC_ALL="$locale" \
        CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" \
        bash -c '
            set -euo pipefail
            pids=()
            # cmake --workflow exits 0 when ctest is interrupted; and what
            # runs here ends with this shell.
            stop() {
                for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
                exit "$1"
            }
            trap "stop 130" INT
            trap "stop 143" TERM
            umask "$1"
            git -c advice.detachedHead=false clone --quiet "$2" "$3"
            cd "$3"
            shift 3
            for workflow in "$@"; do
                # In a session of its own, so that it ends with this shell.
                setsid cmake --workflow --preset "$workflow" </dev/null >"$workflow.log" 2>&1 &
                pids+=("$!")
            done
            status=0
            for workflow in "$@"; do
                wait "${pids[0]}" || { cat "$workflow.log"; status=1; }
                pids=("${pids[@]:1}")
            done
            exit "$status"
        ' build_in "$mask" "$bundle" "$dir" "${workflows[@]}"
}

first=$scratch/first
second=$second_base/second-clone/in/a/much/longer/path/parse_record
echo "first copy:  $first ($(stat -f -c %T "$scratch"), uid $(id -u), umask 022, UTC, C.UTF-8)"
# One after the other, so that the second is built at another time too.
build_in "$first" "$scratch/head.bundle" 022 UTC C.UTF-8 "$PATH"

# The sources as a git archive export, where cmake/commit_time.txt holds
# the commit's time (export-subst), built twice by reprotest: its control,
# on the clock of the sources' newest file (faketime), and its experiment,
# 400 days later, with the other variations that apply here. Not varied:
# user_group (it needs sudo and a build user), fileordering (disorderfs and
# FUSE), domain_host (a namespace in which the build's root-owned files are
# another user's).
export_dir=$scratch/export
mkdir -p "$export_dir"
git -C "$sources" archive --format=tar HEAD | tar -x -C "$export_dir"
if ! grep -Eqx '[0-9]+' "$export_dir/cmake/commit_time.txt"; then
    echo "a git archive export's cmake/commit_time.txt is not the commit's time:" \
        "$(head -c 80 "$export_dir/cmake/commit_time.txt") (.gitattributes: export-subst)"
    status=1
fi
presets=("${workflows[@]#release-}")
# Each release workflow's configure and package (the tests run in the first
# copy), side by side; a failed one's log shown.
# shellcheck disable=SC2016 # expanded by reprotest's shell
build_command='set -e; unset SOURCE_DATE_EPOCH; pids=""
for preset in '"${presets[*]}"'; do
    (cmake --preset "$preset" && cmake --build --preset "release-$preset") >"$preset.log" 2>&1 &
    pids="$pids $!"
done
failed=0
for pid in $pids; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || { tail -n 40 ./*.log; exit 1; }'
store=$scratch/reprotest
echo "reprotest:   $export_dir (a git archive export), control and experiment"
reprotest_status=0
env -u SOURCE_DATE_EPOCH TMPDIR="$scratch" reprotest --verbosity 1 --min-cpus="$(nproc)" \
    --store-dir "$store" \
    --variations '+all,-user_group,-fileordering,-domain_host,time.faketimes=+400days' \
    -s "$export_dir" "$build_command" 'build/*/parse_record-*.tar.gz build/*/parse_record-*.zip' \
    >"$scratch/reprotest.log" 2>&1 || reprotest_status=$?
grep -E '^INFO:reprotest.build:.*variation' "$scratch/reprotest.log" | sed 's/^INFO:reprotest.build:/  /' | sort -u
if [ "$reprotest_status" != 0 ]; then
    echo "reprotest: the export's packages differ between its builds, or a build failed (exit $reprotest_status):"
    tail -n 60 "$scratch/reprotest.log"
    [ -f "$store/experiment-1.diffoscope.out" ] && head -n 200 "$store/experiment-1.diffoscope.out"
    status=1
fi

echo "second copy: $second ($(stat -f -c %T "$second_base"), uid $second_uid, MinGW posix-thread compiler first on PATH)"
build_in "$second" "$second_base/head.bundle" 022 UTC C.UTF-8 "$posix_first:$PATH" \
    "${run_as_other[@]}"

version=$(cat "$first/build/default/version.txt")
# The files a package must hold, sorted.
layout() { # preset
    local top
    case $1 in
    mingw-x86)
        printf '%s\n' README.txt parse_record.exe LICENSE.txt CHANGELOG.txt | LC_ALL=C sort
        return
        ;;
    linux-x86) top=parse_record-$version-linux-i386 ;;
    *) top=parse_record-$version-linux-$(uname -m) ;;
    esac
    for file in share/doc/parse_record/README.md share/doc/parse_record/LICENSE \
        share/doc/parse_record/CHANGELOG.md share/man/man1/parse_record.1 bin/parse_record; do
        echo "$top/$file"
    done | LC_ALL=C sort
}

# Whether a program is already stripped: stripping it again changes nothing.
stripped() { # strip-command program
    local copy=$scratch/strip-check
    SOURCE_DATE_EPOCH=0 "$1" -o "$copy" "$2" && cmp -s "$copy" "$2"
}

pe_time_is_zero() { # exe
    TZ=UTC0 i686-w64-mingw32-objdump -p "$1" | grep -E '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$' >/dev/null
}

# Where two packages differ: diffoscope's report where it is installed, else
# the members' listings, the members that differ and the first bytes that do.
show_difference() { # package other
    if command -v diffoscope >/dev/null; then
        diffoscope --text - "$1" "$2" | head -n 200 || true
        return
    fi
    echo "(diffoscope, Debian package diffoscope-minimal, would show more)"
    diff <(cmake -E tar tvf "$1") <(cmake -E tar tvf "$2") || true
    local mine=$scratch/difference/first theirs=$scratch/difference/second
    rm -rf "$mine" "$theirs"
    mkdir -p "$mine" "$theirs"
    if (cd "$mine" && cmake -E tar xf "$1") && (cd "$theirs" && cmake -E tar xf "$2"); then
        diff -rq "$mine" "$theirs" | sed "s|$scratch/difference/||g" || true
    fi
    echo "first differing bytes of the packages (offset, octal values):"
    cmp -l "$1" "$2" | head -n 10 || true
}

for workflow in "${workflows[@]}"; do
    preset=${workflow#release-}
    found=no
    for package in "$first/build/$preset"/parse_record-*.{tar.gz,zip}; do
        [ -e "$package" ] || continue
        found=yes
        name=$(basename "$package")
        other=$second/build/$preset/$name
        if [ ! -e "$other" ]; then
            echo "MISSING   $name in the second copy"
            status=1
            continue
        fi
        for copy in "$package" "$other"; do
            (cd "$(dirname "$copy")" && sha256sum --quiet -c "$name.sha256") || status=1
        done
        if ! diff <(layout "$preset") <(cmake -E tar tf "$package" | LC_ALL=C sort); then
            echo "$name: not the expected files (above: < expected, > found)"
            status=1
        fi
        unpacked=$scratch/unpacked/$preset
        mkdir -p "$unpacked"
        (cd "$unpacked" && cmake -E tar xf "$package")
        if [ "$preset" = mingw-x86 ]; then
            exe=$unpacked/parse_record.exe
            stripped i686-w64-mingw32-strip "$exe" || { echo "$name: the exe is not stripped"; status=1; }
            pe_time_is_zero "$exe" || { echo "$name: the exe's PE header has a time stamp"; status=1; }
            for text in README.txt LICENSE.txt CHANGELOG.txt; do
                # Every LF comes after a CR.
                if [ "$(tr -cd '\n' <"$unpacked/$text" | wc -c)" != "$(grep -c $'\r$' "$unpacked/$text")" ]; then
                    echo "$name: $text has lines that do not end with CR LF"
                    status=1
                fi
            done
        else
            program=$(find "$unpacked" -path '*/bin/parse_record')
            stripped strip "$program" || { echo "$name: bin/parse_record is not stripped"; status=1; }
        fi
        # A reader can follow every relative link of a shipped document.
        while read -r doc; do
            for target in $(grep -o '](\([^)#]*\)' "$doc" | sed 's/^](//' | grep -v '^[a-z]*:' || true); do
                if [ ! -e "$(dirname "$doc")/$target" ]; then
                    echo "$name: ${doc#"$unpacked"/} links to $target, which the package does not hold"
                    status=1
                fi
            done
        done < <(find "$unpacked" -type f \( -name '*.md' -o -name '*.txt' \))
        exported=$store/control/source-root/build/$preset/$name
        if [ ! -e "$exported" ]; then
            echo "MISSING   $name in the git archive export's build"
            status=1
        elif ! cmp -s "$package" "$exported"; then
            echo "DIFFERENT $name from a git archive export than from a clone"
            show_difference "$package" "$exported"
            status=1
        fi
        first_hash=$(sha256sum <"$package" | cut -d' ' -f1)
        second_hash=$(sha256sum <"$other" | cut -d' ' -f1)
        if [ "$first_hash" = "$second_hash" ]; then
            echo "same      $first_hash  $name"
        else
            echo "DIFFERENT $first_hash $second_hash  $name"
            show_difference "$package" "$other"
            status=1
        fi
    done
    if [ "$found" = no ]; then
        echo "$workflow made no package"
        status=1
    fi
done

# Installing a tarball over a prefix, as users are told to, leaves the
# folders that are there as they were.
prefix=$scratch/prefix
mkdir -p "$prefix/share" "$prefix/bin"
chmod 700 "$prefix/share"
chmod 2775 "$prefix/bin"
before=$(stat -c '%a %u:%g %n' "$prefix/share" "$prefix/bin")
tar -C "$prefix" --strip-components=1 -xf "$first/build/default/parse_record-$version-linux-$(uname -m).tar.gz"
after=$(stat -c '%a %u:%g %n' "$prefix/share" "$prefix/bin")
if [ "$before" = "$after" ] && [ -x "$prefix/bin/parse_record" ]; then
    echo "extracting a tarball over a prefix leaves its folders' modes and owners"
else
    printf 'extracting a tarball over a prefix changed its folders:\n%s\n%s\n' "$before" "$after"
    status=1
fi

# A packager's own strip keeps the exe's time stamp at zero too.
cmake --install "$first/build/mingw-x86" --prefix "$scratch/installed" --strip >/dev/null
if pe_time_is_zero "$scratch/installed/parse_record.exe"; then
    echo "cmake --install --strip keeps the exe's PE time stamp at zero"
else
    echo "cmake --install --strip gave the exe a PE time stamp"
    status=1
fi
exit "$status"
