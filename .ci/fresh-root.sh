#!/usr/bin/env bash
# Builds and tests the default and mingw-x86 presets in a fresh minimal root
# of one Debian release, made with mmdebstrap under build/: a new
# compiler's warnings, a new C library or a new Wine show there before a
# user meets them.
#
# usage: .ci/fresh-root.sh SUITE     (bookworm or trixie; as root; from anywhere)
# Each preset is configured with warnings as errors, built and tested, the
# second even when the first fails; their logs stay in
# build/fresh-root-SUITE/. The root itself, its mounts and every process
# started in it go on any exit, an interrupt included.
# Exit status: 0 when both pass; 1 when one does not; 2 for a wrong
# argument; 77 when this machine cannot make the root, saying why.
set -euo pipefail

# shellcheck source=.ci/lib.sh
. "$(dirname "$0")/lib.sh"

usage="usage: .ci/fresh-root.sh bookworm|trixie"
[ $# = 1 ] || { echo "$usage" >&2; exit 2; }
suite=$1
case $suite in
bookworm | trixie) ;;
*) echo "$usage" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
tree=$PWD
work=$tree/build/fresh-root-$suite
root=$work/root

# ---- outside: what the machine must have, then a namespace of its own ------

if [ -z "${PARSE_RECORD_FRESH_ROOT_INSIDE:-}" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "fresh-root.sh: needs root (mmdebstrap, chroot and mounts): run it as root" >&2
        exit 77
    fi
    command -v mmdebstrap >/dev/null ||
        { echo "fresh-root.sh: mmdebstrap is not installed (Debian package mmdebstrap)" >&2; exit 77; }
    # wine32 is an i386 package, which an amd64 machine runs.
    [ "$(dpkg --print-architecture)" = amd64 ] ||
        { echo "fresh-root.sh: needs an amd64 machine, for wine32:i386" >&2; exit 77; }
    # The root's mounts are made in a mount namespace of its own, so that
    # none outlives this script, and its processes in a PID namespace, so
    # that none does either; each needs what a container without
    # CAP_SYS_ADMIN does not have.
    if ! why=$(unshare --mount --pid --fork true 2>&1); then
        echo "fresh-root.sh: cannot make mount and PID namespaces here: $why" >&2
        exit 77
    fi
    export PARSE_RECORD_FRESH_ROOT_INSIDE=yes
    exec unshare --mount --propagation private --pid --fork -- bash "$0" "$@"
fi

# ---- inside: process 1 of a PID namespace, in a mount namespace -------------

[ "$$" = 1 ] || { echo "fresh-root.sh: not the first process of its PID namespace" >&2; exit 1; }

mounted_under() { # folder: the mount points at or under it, deepest first
    # The kernel writes a blank, a tab and a backslash in a path as octal.
    awk -v top="$1" '{
        point = $2
        gsub(/\\040/, " ", point); gsub(/\\011/, "\t", point); gsub(/\\134/, "\\", point)
        if (point == top || index(point, top "/") == 1) print point
    }' /proc/self/mounts | sort -r
}
# shellcheck disable=SC2317 # run by the traps below
cleanup() {
    # Every other process here descends from this one: each is ended by its
    # id, then the mounts go, and only then the root's files.
    if [ -d "$root/proc/1" ]; then
        for process in "$root"/proc/[0-9]*; do
            pid=${process##*/}
            [ "$pid" = 1 ] || kill -KILL "$pid" 2>/dev/null || true
        done
    fi
    while read -r point; do
        umount --lazy "$point" 2>/dev/null || true
    done < <(mounted_under "$root")
    if [ -n "$(mounted_under "$root")" ]; then
        echo "fresh-root.sh: $root keeps mounts, so it is left in place" >&2
        return
    fi
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A root left by a run that could not clean up is made again.
[ -z "$(mounted_under "$root")" ] ||
    { echo "fresh-root.sh: $root has mounts (a run still going?)" >&2; exit 1; }
rm -rf --one-file-system "$work"
mkdir -p "$work"

# What the two presets and their test cases need, and no recommended
# package: what is missing in a minimal root shows.
packages=cmake,make,g++,binutils,strace,locales
packages+=,g++-mingw-w64-i686,wine,wine32:i386,libimage-exiftool-perl,icoutils
echo "== fresh $suite root: mmdebstrap (minbase, amd64 and i386)"
mmdebstrap --variant=minbase --architectures=amd64,i386 \
    --aptopt='APT::Install-Recommends "false"' --include="$packages" \
    "$suite" "$root" >"$work/mmdebstrap.log" 2>&1 ||
    { cat "$work/mmdebstrap.log"; echo "fresh-root.sh: mmdebstrap failed" >&2; exit 1; }
tail -n 1 "$work/mmdebstrap.log"

# The root is a mount point, as a container's is, so that the test driver
# can make mounts of its own there.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mkdir -p "$root/src"
tar -C "$tree" --exclude=./build -cf - . | tar -C "$root/src" -xf -
# shellcheck disable=SC2016 # expanded by dpkg-query
chroot "$root" sh -c 'cmake --version | head -n 1; g++ --version | head -n 1
    i686-w64-mingw32-g++-win32 --version | head -n 1; wine --version
    dpkg-query -W -f "libc6 \${Version}\n" libc6:amd64'

# Each preset in an IPC namespace and a /dev/shm of its own, as a container
# has, with a fixed environment.
status=0
summary=""
for preset in default mingw-x86; do
    echo "== fresh $suite root: configure, build and test $preset"
    log=$work/$preset.log
    # shellcheck disable=SC2016 # expanded by the inner shells
    if unshare --ipc --mount --propagation private -- bash -c '
        mount -t tmpfs -o mode=1777,nosuid,nodev shm "$1/dev/shm"
        exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" bash -ec "cd /src
                cmake --preset $2 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
                cmake --build --preset $2
                ctest --preset $2"' fresh-root "$root" "$preset" >"$log" 2>&1; then
        result=passed
    else
        result=FAILED
        status=1
    fi
    cat "$log"
    summary+="$preset $result; "
done
echo "fresh $suite root: ${summary%; } (logs in build/fresh-root-$suite/)"
exit "$status"
