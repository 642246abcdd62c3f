#!/bin/sh
# The suite's Wine fixture: the server of the build's prefix, started before
# the first case and stopped after the last, and no Wine process of that
# prefix left behind, however the run ends. CTest runs it as the tests
# wine_start and wine_stop, in the fixed Wine environment
# (cmake/test-cases.cmake), so that its parent is that ctest.
#
# usage: wine_fixture.sh start WINESERVER WINE FOLDER
#        wine_fixture.sh stop WINESERVER FOLDER
#        wine_fixture.sh server-files
#        wine_fixture.sh stopped PREFIX FOLDER
#        wine_fixture.sh settle PREFIX SECONDS
#   server-files: checks that the running server of the prefix may open as
#   many files as the hard limit allows; stopped, without WINEPREFIX in its
#   environment, that no process of the prefix PREFIX runs (it skips where
#   another run holds the prefix); settle, without WINEPREFIX in its
#   environment, waits until Wine has ended what it does in the prefix
#   PREFIX (start waits so before the first case), or fails after SECONDS
#   naming what still ran.
#   FOLDER: the fixture's own, in the build tree (the server's folder, the
#   lock, Wine's log). WINEPREFIX names the prefix.
#
# One run of the suite at a time in a build, as they share the prefix: start
# takes a lock, which a guard process holds for as long as the ctest that
# took it runs. The same ctest may run the fixture again (ctest --repeat
# repeats it) and reuses what it started; another ctest says so and runs no
# case. stop, or the guard once its ctest has gone without stop (an
# interrupted run), ends every process of the prefix, then lets the lock go.
set -eu
usage="usage: wine_fixture.sh start WINESERVER WINE FOLDER | stop WINESERVER FOLDER | server-files | stopped PREFIX FOLDER | settle PREFIX SECONDS"
# The fewest open files that Wine's server needs for the suite: it held 526
# with 15 cases at once. Its soft limit is raised to the hard one.
least_files=1024

[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
action=$1
shift

# Ends every process of the prefix $1, the server $2 first (which ends its
# own clients), then any that never reached it (one that Wine could not
# start when its server had run out of files), found by the WINEPREFIX in
# its environment. Runs without WINEPREFIX in its own environment (as "sweep")
# and spares its own ancestors, ctest among them.
sweep() {
    env -u WINEPREFIX sh "$0" sweep "$@" </dev/null
}
prefix_processes() { # prefix, spared pids
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        case " $2 " in *" $pid "*) continue ;; esac
        { tr '\0' '\n' <"$entry/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1" || continue
        echo "$pid"
    done
}
# Whether process $1 runs: a zombie, which an init that does not reap its
# children may keep for good, does not.
running() {
    state=$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || return 1
    case $state in "" | Z*) return 1 ;; esac
}
ancestors() {
    pid=$$ line=""
    while [ "$pid" -gt 1 ] 2>/dev/null; do
        line="$line $pid"
        pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || break
    done
    echo "$line"
}

# Each process of the prefix $1 (but the pids $2) as "pid name state CPU
# time", then a sum of the names, sizes and times of the prefix's files
# but its registry (which the server saves in its own time; a change of
# the registry costs the server CPU time).
prefix_state() {
    prefix=$1 spared=$2
    # One grep for every process: a look is one of many. (/proc paths
    # hold no blanks.)
    # shellcheck disable=SC2013
    for environ in $(grep -lsxzF "WINEPREFIX=$prefix" /proc/[0-9]*/environ); do
        pid=${environ#/proc/} pid=${pid%/environ}
        case " $spared " in *" $pid "*) continue ;; esac
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        # After the name, which may hold blanks: the state first, the user
        # and system CPU time 12th and 13th.
        # shellcheck disable=SC2086 # one field a word
        set -- ${stat##*) }
        echo "$pid $name $1 $((${12} + ${13}))"
    done
    echo "files $(find "$prefix" ! -name '*.reg' -printf '%p %s %T@\n' 2>/dev/null | sort | cksum)"
}
# Which of these lines are of a process other than the server's
# long-lived services, or of one that runs, waits for the disk, or is
# stopped by a signal (it goes on once continued).
unsettled() {
    while read -r pid name state _; do
        [ "$pid" != files ] || continue
        case $name in
        wineserver* | services.exe | plugplay.exe | winedevice.exe | svchost.exe | rpcss.exe)
            case $state in R* | D* | T*) ;; *) continue ;; esac
            ;;
        esac
        echo "$pid $name ($state)"
    done
}

case $action in
settle)
    # Wine's first program returns before its services have set the new
    # prefix up: Debian 13's Wine installs its virtual keyboard and mouse
    # (C:\windows\system32\driverstore, C:\windows\inf, the registry's
    # device tree) from its plug and play service, and explorer ends on its
    # own time. Settled: no process of the prefix but those services, none
    # of them running, and neither they, their CPU time nor the prefix's
    # files changed for 2 s, over 3 looks or more (a look takes longer on a
    # loaded machine).
    [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
    prefix=$1 bound=$2
    spared=$(ancestors)
    began=$(date +%s%3N)
    last="" looks=0 since=$began
    while :; do
        state=$(prefix_state "$prefix" "$spared")
        now=$(date +%s%3N)
        busy=$(echo "$state" | unsettled)
        if [ -z "$busy" ] && [ "$state" = "$last" ]; then
            looks=$((looks + 1))
            [ "$looks" -lt 3 ] || [ $((now - since)) -lt 2000 ] || exit 0
        else
            looks=0 since=$now
        fi
        if [ $((now - began)) -ge $((bound * 1000)) ]; then
            echo "Wine's processes in $prefix had not settled after $bound s; still running: $(echo "${busy:-none but its services, whose CPU time or files still changed}" | tr '\n' ' ')"
            exit 1
        fi
        last=$state
        sleep 0.2
    done
    ;;
sweep)
    prefix=$1 wineserver=$2
    WINEPREFIX=$prefix timeout 30 "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$prefix timeout 30 "$wineserver" -w 2>/dev/null || true
    spared=$(ancestors)
    tries=0
    while left=$(prefix_processes "$prefix" "$spared") && [ -n "$left" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ]; then
            echo "wine_fixture.sh: processes of $prefix still running: $(echo "$left" | tr '\n' ' ')"
            exit 1
        fi
        # shellcheck disable=SC2086 # one pid a word
        kill -KILL $left 2>/dev/null || true
        sleep 0.2
    done
    exit 0
    ;;
guard)
    # Holds the lock (descriptor 9) while ctest $1 runs; a hang-up or an
    # interrupt of ctest's terminal does not end it before ctest.
    ctest=$1
    shift
    trap '' HUP INT TERM
    while running "$ctest"; do sleep 1 9>&-; done
    sweep "$@" 9>&-
    exit 0
    ;;
stopped)
    # Where another run holds the prefix, what runs there is its own.
    holder=$(cut -d' ' -f1 "$2/suite.owner" 2>/dev/null) || true
    if [ -n "$holder" ] && [ "$holder" != "$PPID" ] && running "$holder"; then
        echo "another run of the suite (ctest's process $holder) holds this build's Wine prefix: its processes are that run's"
        exit 77
    fi
    left=$(prefix_processes "$1" "$(ancestors)")
    [ -z "$left" ] && exit 0
    echo "processes of $1 still running after wine_stop:"
    for pid in $left; do
        echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
    exit 1
    ;;
server-files)
    hard=$(prlimit --nofile --output HARD --noheadings | tr -d ' ')
    for pid in $(prefix_processes "$WINEPREFIX" "$(ancestors)"); do
        case $(cat "/proc/$pid/comm" 2>/dev/null) in
        wineserver*) ;;
        *) continue ;;
        esac
        soft=$(prlimit --pid "$pid" --nofile --output SOFT --noheadings | tr -d ' ')
        echo "Wine's server (process $pid) may open $soft files; the hard limit is $hard"
        [ "$soft" = "$hard" ] && [ "$soft" -ge "$least_files" ]
        exit
    done
    echo "wine_fixture.sh: no server of $WINEPREFIX runs"
    exit 1
    ;;
start)
    [ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
    wineserver=$1 wine=$2 folder=$3
    ;;
stop)
    [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
    wineserver=$1 folder=$2
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac

tmp=$folder/tmp log=$folder/start.log lock=$folder/suite.lock owner=$folder/suite.owner
ready=$folder/ready
ctest=$PPID holder=""

if [ "$action" = stop ]; then
    # Only the run that holds the lock stops the server, and then lets it go.
    [ -f "$owner" ] && read -r holder guard <"$owner" || exit 0
    [ "$holder" = "$ctest" ] || exit 0
    rm -f "$ready"
    status=0
    sweep "$WINEPREFIX" "$wineserver" || status=$?
    kill -KILL "$guard" 2>/dev/null || true
    while running "$guard"; do sleep 0.1; done
    rm -f "$owner"
    exit "$status"
fi

failed() {
    echo "wine_start: $1; what Wine said:"
    cat "$log"
    exit 1
}

mkdir -p "$tmp"
exec 9>>"$lock"
if ! flock -n 9; then
    holder=$(cut -d' ' -f1 "$owner" 2>/dev/null) || true
    if [ "$holder" = "$ctest" ]; then
        # This ctest runs the fixture again: what it started is this run's.
        if [ -f "$ready" ] && timeout 60 "$wine" cmd /c exit </dev/null >/dev/null 2>&1; then
            echo "wine_start: this run's server of $WINEPREFIX serves already: reused"
            exit 0
        fi
        # A start of this run that failed, or a server gone since: again.
    elif [ -n "$holder" ] && ! running "$holder"; then
        # An ended run's guard, ending what that run left.
        flock -w 60 9 || failed "the guard of an ended run (ctest's process $holder) still holds $lock"
        holder=""
    else
        echo "wine_start: another run of the suite in this build (ctest's process ${holder:-unknown}) uses its Wine prefix: one run at a time in a build"
        exit 1
    fi
fi
if [ "$holder" != "$ctest" ]; then
    env -u WINEPREFIX sh "$0" guard "$ctest" "$WINEPREFIX" "$wineserver" </dev/null >/dev/null 2>&1 &
    echo "$ctest $!" >"$owner"
fi
# Wine's processes do not inherit the lock, so that a server left by a
# stopped run does not hold it.
exec 9>&-
rm -f "$ready"

# The server's limit of open files: its soft limit raised to the hard one,
# which must allow the suite's.
files=$(prlimit --nofile --output HARD --noheadings | tr -d ' ')
if [ "$files" != unlimited ] && [ "$files" -lt "$least_files" ]; then
    echo "wine_start: the hard limit of open files here (ulimit -Hn) is $files; Wine's server needs $least_files or more for this suite (it held up to 526 with 15 cases at once): raise the hard limit, or run the suite where it is higher"
    exit 1
fi

# Names the server's folder, by a path that Wine reads from /tmp; Wine
# takes the file only where its mode is 400.
name_server_folder() {
    [ "$(cd /tmp/.. && pwd -P)" = / ] || return 0
    chmod 600 "$WINEPREFIX/wineserver" 2>/dev/null || true
    printf '..%s' "$1" >"$WINEPREFIX/wineserver"
    chmod 400 "$WINEPREFIX/wineserver"
}
# A folder that Wine named itself in the build's TMPDIR, as it did
# before this fixture named it: named where it lies, for the sweep.
named=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || true
case $named in
"" | ..*) ;;
*) name_server_folder "$tmp/$named" ;;
esac
sweep "$WINEPREFIX" "$wineserver" || failed "processes of an earlier run did not end"
rm -rf "$WINEPREFIX" "${tmp:?}"/* "$log"
mkdir -p "$WINEPREFIX"
mkdir -m 700 "$tmp/server"
name_server_folder "$tmp/server"
: >"$log"
prlimit --nofile="$files:$files" "$wineserver" -p </dev/null >>"$log" 2>&1 ||
    failed "wineserver -p did not start a server"
"$wine" cmd /c exit </dev/null >>"$log" 2>&1 ||
    failed "Wine did not make the prefix $WINEPREFIX"
# The cases compare the prefix's files and registry before and after the
# program: what Wine still writes there is not the program's.
why=$(env -u WINEPREFIX sh "$0" settle "$WINEPREFIX" 60 </dev/null 2>&1) || failed "$why"
: >"$ready"
