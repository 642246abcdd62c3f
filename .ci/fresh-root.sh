#!/usr/bin/env bash
# Runs the hosted Linux job's command, `env -u CI bash .ci/run --install
# --privileged`, on a clone of this tree's HEAD in a fresh minimal root of
# one Debian release, made with mmdebstrap under build/ with git alone (as
# the job's container has): a package that the run does not install, a new
# compiler's warnings, a new clang-format or clang-tidy, a new C library or
# a new Wine show there before the hosted job or a user meets them.
#
# usage: .ci/fresh-root.sh SUITE     (bookworm or trixie; as root; from anywhere)
# The run's log stays in build/fresh-root-SUITE/run.log; its last line is
# printed. The root itself, its mounts and every process started in it go
# on any exit, an interrupt included.
# Exit status: 0 when the run passes; 1 when it does not; 2 for a wrong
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
    command -v git >/dev/null ||
        { echo "fresh-root.sh: git is not installed (Debian package git)" >&2; exit 77; }
    # wine32, which the run installs, is an i386 package, which an amd64
    # machine runs.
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

# The hosted job's container has apt and git, installed with its
# recommended packages; the run installs the rest.
echo "== fresh $suite root: mmdebstrap (minbase, with git)"
mmdebstrap --variant=minbase --include=git "$suite" "$root" >"$work/mmdebstrap.log" 2>&1 ||
    { cat "$work/mmdebstrap.log"; echo "fresh-root.sh: mmdebstrap failed" >&2; exit 1; }
tail -n 1 "$work/mmdebstrap.log"
# The run fetches its packages and the workflow validator, and reaches the
# network as this machine does: its resolver, and the certificate
# authorities that it gives Node.js's npm beside the system's, if any.
[ -s "$root/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"
node_ca=()
if [ -f "${NODE_EXTRA_CA_CERTS:-}" ]; then
    cp -L "$NODE_EXTRA_CA_CERTS" "$root/etc/node-extra-ca-certs.pem"
    node_ca=(NODE_EXTRA_CA_CERTS=/etc/node-extra-ca-certs.pem)
fi

# The root is a mount point, as a container's is, so that the test driver
# and the packages' second build can make mounts of their own there.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# A clone, as the job's checkout is one: .ci/run lists the sources with git.
git clone --quiet --no-hardlinks "$tree" "$root/src"
[ -z "$(git -C "$tree" status --porcelain --untracked-files=no)" ] ||
    echo "NOTE: the tree has changes that are not committed: the run in the fresh root has them not"
echo "== fresh $suite root: env -u CI bash .ci/run --install --privileged, on $(git -C "$root/src" log -1 --format='%h %s')"

# In an IPC namespace and a /dev/shm of its own, as a container has, with
# the environment of a container's shell.
log=$work/run.log
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --ipc --mount --propagation private -- bash -c '
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$1/dev/shm"
    root=$1
    shift
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@" \
        bash -c "cd /src && env -u CI bash .ci/run --install --privileged"' fresh-root "$root" "${node_ca[@]}" >"$log" 2>&1 ||
    status=$?
[ "$status" = 0 ] || cat "$log"
echo "fresh $suite root: $(tail -n 1 "$log") (log: build/fresh-root-$suite/run.log)"
[ "$status" = 0 ] || exit 1
