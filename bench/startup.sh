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
# Exits 1 when the default build's start-up, at its fastest, takes more than
# `most_ratio` times /bin/true's, the two run in turns; or when it runs more
# than `most_instructions` times as many instructions as the same program
# linked the usual way, dynamically (a static start-up does less work on
# every C library; against /bin/true the count moves with the release:
# Debian 13's static start-up runs several times Debian 12's).
#
# usage: bench/startup.sh [RUNS]     (from anywhere; RUNS defaults to 300)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-300}
most_ratio=5
most_instructions=0.5
# Rounds of the gate's runs in turns, and runs of each command a round.
rounds=10
round_runs=5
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
: >"$out/instructions.txt"
echo "$rows" | while IFS='|' read -r name command; do
    seconds=$(median "$command")
    instructions=$($fixed_env valgrind --tool=callgrind --callgrind-out-file=/dev/null "$command" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *//p')
    echo "$command $instructions" >>"$out/instructions.txt"
    # The fewest of a few runs: the first may fault in what the page cache
    # has not yet got.
    faults=$(for _ in 1 2 3 4 5; do $fixed_env /usr/bin/time -f %R "$command" 2>&1 >/dev/null; done | sort -n | head -n 1)
    awk -v name="$name" -v s="$seconds" -v b="$base" -v i="$instructions" -v f="$faults" 'BEGIN {
        printf "| %s | %d | %d | %.3f ms | %.2f |\n", name, i, f, s * 1000, s / b
    }'
done

# The gate. Wall times on a busy machine vary with what else runs: the
# default build and /bin/true run in turns, a few runs of each a round and
# the first of them swapped every round, so that a busy spell slows both;
# and each is taken at its fastest run, the one least disturbed. A program
# that waits a tenth of a second is slower than that by far. The
# instructions, which callgrind counts alike whatever the load, are
# checked beside the time.
program=$out/default/parse_record
: >"$out/gate.csv"
: >"$out/gate.log"
round=0
while [ "$round" -lt "$rounds" ]; do
    if [ $((round % 2)) -eq 0 ]; then
        set -- /bin/true "$program"
    else
        set -- "$program" /bin/true
    fi
    $fixed_env hyperfine -N --style none --warmup 3 --runs "$round_runs" \
        --export-csv "$out/round.csv" "$@" >>"$out/gate.log" 2>&1
    tail -n +2 "$out/round.csv" >>"$out/gate.csv"
    round=$((round + 1))
done
# The CSV's min column, in seconds, at its least over the rounds.
fastest() {
    awk -F, -v cmd="$1" '$1 == cmd && (least == "" || $7 < least) { least = $7 } END { print least }' "$out/gate.csv"
}
instructions_of() {
    awk -v cmd="$1" '$1 == cmd { print $2 }' "$out/instructions.txt"
}
program_ratio=$(awk -v s="$(fastest "$program")" -v b="$(fastest /bin/true)" 'BEGIN { printf "%.2f", s / b }')
instructions_ratio=$(awk -v p="$(instructions_of "$program")" -v b="$(instructions_of "$out/dynamic")" 'BEGIN { printf "%.2f", p / b }')
echo
echo "Gate: the default build's fastest start-up is $program_ratio times /bin/true's ($((rounds * round_runs)) runs of each, in turns; at most $most_ratio), its instructions $instructions_ratio times those of the usual dynamic link (at most $most_instructions)."
status=0
if awk -v r="$program_ratio" -v most="$most_ratio" 'BEGIN { exit !(r > most) }'; then
    echo "bench/startup.sh: the default build starts $program_ratio times as slowly as /bin/true at its fastest, more than $most_ratio" >&2
    status=1
fi
if awk -v r="$instructions_ratio" -v most="$most_instructions" 'BEGIN { exit !(r > most) }'; then
    echo "bench/startup.sh: the default build runs $instructions_ratio times as many instructions as the usual dynamic link, more than $most_instructions" >&2
    status=1
fi
exit "$status"
