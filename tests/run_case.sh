#!/bin/sh
# Runs the program once, set up as one test case says, and checks what it did
# against an expected outcome: standard output byte for byte (where the case
# captures it), standard error byte for byte, and the exit status.
#
# usage: run_case.sh --work DIR --expect PREFIX [option...] -- COMMAND [ARG...]
#
#   --work DIR        scratch folder for this case, emptied first
#   --expect PREFIX   the outcome: PREFIX-stdout.txt (checked where standard
#                     output goes to a file), PREFIX-stderr.txt, PREFIX-result.txt
#   --stdin MODE      empty (default) | closed | endless
#   --stdout MODE     file (default) | full | closed | gone (a pipe whose
#                     reader has exited)
#   --ignore-sigpipe  start the program with SIGPIPE ignored
#   --empty-env       start the program with an empty environment, but for
#                     the variables that Wine and the sanitizers need
#   --locale NAME     build locale NAME (as de_DE.UTF-8) with localedef and
#                     start the program under LC_ALL=NAME
#   --strace FILE     trace the program: its reads of standard input and its
#                     writes to standard output, one line a call, must be FILE
#   --skip REASON     skip the case
#
# COMMAND is the program, after the emulator that runs it, if any.
# Exit status: 0 passed, 1 failed, 77 skipped.

set -u

skip() {
    echo "skipped: $*"
    exit 77
}
usage() {
    echo "run_case.sh: $*" >&2
    exit 2
}

work=""
expect=""
stdin=empty
stdout=file
ignore_sigpipe=no
empty_env=no
locale=""
strace_expect=""
while [ $# -gt 0 ]; do
    case $1 in
    --work) work=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --stdin) stdin=$2; shift 2 ;;
    --stdout) stdout=$2; shift 2 ;;
    --ignore-sigpipe) ignore_sigpipe=yes; shift ;;
    --empty-env) empty_env=yes; shift ;;
    --locale) locale=$2; shift 2 ;;
    --strace) strace_expect=$2; shift 2 ;;
    --skip) skip "$2" ;;
    --) shift; break ;;
    *) usage "unknown option $1" ;;
    esac
done
[ -n "$work" ] && [ -n "$expect" ] && [ $# -gt 0 ] || usage "needs --work, --expect and a command"

rm -rf "$work" && mkdir -p "$work" || exit 1

if [ -n "$locale" ]; then
    command -v localedef >/dev/null 2>&1 || skip "localedef is not installed (package locales)"
    mkdir "$work/locale"
    # localedef exits non-zero for mere warnings: what counts is that the
    # locale was built and is really in force, or the case proves nothing.
    localedef -c -i "${locale%%.*}" -f "${locale#*.}" "$work/locale/$locale" >"$work/localedef.log" 2>&1
    point=$(LOCPATH="$work/locale" LC_ALL=$locale locale decimal_point 2>/dev/null)
    [ -n "$point" ] && [ "$point" != "." ] ||
        skip "cannot build locale $locale with a decimal point other than '.' (package locales)"
    LOCPATH="$work/locale"
    LC_ALL=$locale
    export LOCPATH LC_ALL
fi

if [ -n "$strace_expect" ]; then
    command -v strace >/dev/null 2>&1 || skip "strace is not installed"
    strace -o /dev/null true >/dev/null 2>&1 || skip "strace cannot trace here (ptrace is not permitted)"
    # LeakSanitizer refuses to run under ptrace.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    export ASAN_OPTIONS
    set -- strace -qq -a 0 -s 256 -e trace=read,readv,write,writev -o "$work/trace" "$@"
fi

if [ "$empty_env" = yes ]; then
    for name in WINEPREFIX WINEDEBUG WINEDLLOVERRIDES ASAN_OPTIONS UBSAN_OPTIONS; do
        if eval "[ -n \"\${$name+set}\" ]"; then
            eval "set -- \"$name=\${$name}\" \"\$@\""
        fi
    done
    set -- env -i "$@"
fi

# Runs the command with the case's standard input; its standard error goes
# to $work/stderr.
launch() {
    [ "$ignore_sigpipe" = no ] || trap '' PIPE
    case $stdin in
    empty) "$@" </dev/null 2>"$work/stderr" ;;
    closed) "$@" <&- 2>"$work/stderr" ;;
    # Stops once the program has exited and the pipe is gone.
    endless) while echo 'AAA 999 SSSSS 2.5'; do :; done 2>/dev/null | "$@" 2>"$work/stderr" ;;
    *) usage "unknown --stdin $stdin" ;;
    esac
}

# Runs the command with its standard output a pipe whose reader has already
# exited, and returns the command's status.
to_gone_reader() {
    rm -f "$work/gone" "$work/gone-status"
    mkfifo "$work/gone" || exit 1
    # The reader closes its end and only then lets the command start.
    { read -r _ <"$work/gone"; "$@"; echo $? >"$work/gone-status"; } |
        { exec <&-; : >"$work/gone"; }
    return "$(cat "$work/gone-status")"
}

case $stdout in
file) launch "$@" >"$work/stdout" ;;
full) launch "$@" >/dev/full ;;
closed) launch "$@" >&- ;;
gone)
    # A default SIGPIPE can only be seen where it was not ignored already.
    if [ "$ignore_sigpipe" = no ]; then
        to_gone_reader sh -c 'echo probe'
        [ $? = 141 ] || skip "SIGPIPE is ignored in this environment"
    fi
    to_gone_reader launch "$@"
    ;;
*) usage "unknown --stdout $stdout" ;;
esac
status=$?

failed=no
# Compares two files byte for byte and shows both in full when they differ.
check() { # what expected actual
    if ! cmp -s "$2" "$3"; then
        echo "$1 differs from $2"
        echo "expected:"
        od -c "$2"
        echo "actual:"
        od -c "$3"
        failed=yes
    fi
}

[ "$stdout" != file ] || check "standard output" "$expect-stdout.txt" "$work/stdout"
check "standard error" "$expect-stderr.txt" "$work/stderr"
if [ -n "$strace_expect" ]; then
    grep -E '^(read|readv)\(0,|^(write|writev)\(1,' "$work/trace" >"$work/syscalls"
    check "reads of standard input and writes to standard output" "$strace_expect" "$work/syscalls"
fi
expected_status=$(cat "$expect-result.txt")
if [ "$status" != "$expected_status" ]; then
    echo "exit status $status, expected $expected_status"
    failed=yes
fi

[ "$failed" = no ]
