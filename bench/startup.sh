#!/bin/sh
# Start-up benchmark: measures the default build of parse_record beside
# /bin/true, the same report written in C, and other ways of linking the
# program, and prints a Markdown table: instructions (callgrind), page
# faults, and the median wall time and its ratio to /bin/true (all run side
# by side in one hyperfine run). Every command runs in the same fixed
# environment, whatever the caller's, since the C library's start-up reads
# all of it (hyperfine adds one variable of its own to each timed run). It
# builds its own copy of the program, as the default preset does, under
# build/bench/, and changes nothing else: build/default, which a user may
# have configured otherwise, is left alone.
#
# Exits 1 when the default build's median start-up is more than
# `most_ratio` times /bin/true's, measured in the same run.
#
# usage: bench/startup.sh [RUNS]     (from anywhere; RUNS defaults to 300)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-300}
most_ratio=5
fixed_env="env -i PATH=/usr/bin:/bin LC_ALL=C"

missing=""
need() { # command package
    command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need hyperfine hyperfine
need valgrind valgrind
need cc gcc
need g++ g++
need cmake cmake
need make make
# GNU time, for the page faults: the shell's own time keyword has no -f.
[ -x /usr/bin/time ] || missing="$missing time"
if [ -n "$missing" ]; then
    echo "bench/startup.sh: missing tools; install the Debian packages:$missing" >&2
    exit 1
fi

out=build/bench
mkdir -p "$out"

# The program exactly as the default preset builds it, in a tree of its own.
cmake --preset default -B "$out/default" -DBUILD_TESTING=OFF >"$out/configure.log"
cmake --build "$out/default" --target parse_record >"$out/build.log"

# Comparisons, with the optimisation of the default (Release) build.
cflags="-O3 -DNDEBUG"
# shellcheck disable=SC2086 # the flags are words
{
    cc $cflags -o "$out/report-c" bench/report.c
    cc $cflags -static -o "$out/report-c-static" bench/report.c
    g++ -std=c++17 $cflags -static-libstdc++ -static-libgcc -o "$out/static-runtime" src/main.cpp
    g++ -std=c++17 $cflags -o "$out/dynamic" src/main.cpp
}

# name|command, in the table's order
rows="/bin/true|/bin/true
the C version (sscanf, printf), default link|$out/report-c
the C version, static|$out/report-c-static
\`default\` preset (fully static)|$out/default/parse_record
libstdc++ and libgcc static only|$out/static-runtime
usual dynamic link|$out/dynamic"

commands=$(echo "$rows" | cut -d'|' -f2)
# shellcheck disable=SC2086 # one argument a command
$fixed_env hyperfine -N --style none --warmup 20 --runs "$runs" \
    --export-json "$out/startup.json" --export-csv "$out/startup.csv" $commands >"$out/hyperfine.log" 2>&1

# The CSV's median column, in seconds, for a command.
median() {
    awk -F, -v cmd="$1" 'NR > 1 && $1 == cmd { print $4 }' "$out/startup.csv"
}
base=$(median /bin/true)

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
os=$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release 2>/dev/null)
echo "Machine: ${os:-$(uname -s)}, kernel $(uname -r), $(uname -m), ${cpu:-unknown CPU}, $(nproc) cores; $runs runs a command."
echo
echo "| build | instructions | page faults | median wall time | ratio to /bin/true |"
echo "|---|---|---|---|---|"
echo "$rows" | while IFS='|' read -r name command; do
    seconds=$(median "$command")
    instructions=$($fixed_env valgrind --tool=callgrind --callgrind-out-file=/dev/null "$command" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *//p')
    # The fewest of a few runs: the first may fault in what the page cache
    # has not yet got.
    faults=$(for _ in 1 2 3 4 5; do $fixed_env /usr/bin/time -f %R "$command" 2>&1 >/dev/null; done | sort -n | head -n 1)
    awk -v name="$name" -v s="$seconds" -v b="$base" -v i="$instructions" -v f="$faults" 'BEGIN {
        printf "| %s | %d | %d | %.3f ms | %.2f |\n", name, i, f, s * 1000, s / b
    }'
done

program_ratio=$(awk -v s="$(median "$out/default/parse_record")" -v b="$base" 'BEGIN { printf "%.2f", s / b }')
if awk -v r="$program_ratio" -v most="$most_ratio" 'BEGIN { exit !(r > most) }'; then
    echo "bench/startup.sh: the default build starts $program_ratio times as slowly as /bin/true, more than $most_ratio" >&2
    exit 1
fi
