# shellcheck shell=bash
# Sourced first by each script of .ci/, with its arguments:
#   . "$(dirname "$0")/lib.sh"
# Started where SIGINT is ignored (in the background of a shell without job
# control), bash could not trap it, yet ctest still stops at one and
# cmake --workflow then exits 0: a run would go on to pass. So each script
# runs with SIGINT at its default, and an interrupt stops it and its
# cleanup runs.
if [ -n "$(trap -p INT)" ] && env --default-signal=INT true 2>/dev/null; then
    exec env --default-signal=INT bash "$0" "$@"
fi
