#!/usr/bin/env bash
# Runs a command on a terminal of its own: Wine gives a Windows program a
# console only when it runs on a terminal. The terminal is script's; its
# keyboard is a FIFO that stays open and silent, so that a program that
# waits for a key waits (script would pass on an end of file). Only the
# command types, into its console.
# What the command shows on the terminal goes to standard output, without
# the terminal's control sequences (a title that Wine's console sets among
# them). The command is the case driver, whose last line is its verdict: a
# driver that ended without one (under Wine a console's end can leave exit
# status 0) fails.
#
# usage: on_terminal.sh [--size COLUMNSxROWS] FOLDER COMMAND [ARG...]
#   FOLDER: for the FIFO; --size: the terminal's, and so the console's
# Exit status: the command's, or 1 where its last line is no verdict.
set -euo pipefail
usage="usage: on_terminal.sh [--size COLUMNSxROWS] FOLDER COMMAND [ARG...]"
# Wide enough by default that the driver's verdict, a skip's reason with
# it, stays on one line: Wine's console is as wide as the terminal and wraps
# its lines there.
columns=250
rows=24
if [ "${1:-}" = --size ]; then
    [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
    columns=${2%x*}
    rows=${2#*x}
    shift 2
fi
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
folder=$1
shift
command -v script >/dev/null ||
    { echo "skipped: script is missing (package bsdutils)"; exit 77; }
rm -rf "$folder"
mkdir -p "$folder"
mkfifo "$folder/keyboard"
exec 3<>"$folder/keyboard"
status=0
# script runs the command with SHELL, which must read printf's %q quoting
# (a checkout's path in any language), whatever the caller's shell.
SHELL=$BASH script --quiet --return --flush --command "stty cols $columns rows $rows; exec $(printf '%q ' "$@")" /dev/null <&3 |
    sed -e 's/\x1b\[[0-9]*C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b\][^\x07]*\x07//g' \
        -e 's/\r*$//' |
    tee "$folder/screen" || status=$?
verdict=$(grep -v '^$' "$folder/screen" | tail -n 1 || true)
case $verdict in
passed | FAILED | skipped:*) ;;
*)
    echo "on_terminal.sh: the driver ended (status $status) without its verdict as its last line"
    exit 1
    ;;
esac
exit "$status"
