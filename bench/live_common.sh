# Shared by the live capture benchmarks: finds the programs in the build tree and runs a private
# sound server for the length of the script. Sourced, not run.

build=${1:-build}
driver=$build/tests/capture/capture_live_driver
measure=${MEASURE:-$build/cli/timbralon-measure}
server_script=$(dirname "${BASH_SOURCE[0]}")/../tests/sound_server.sh
[ -x "$driver" ] || { echo "missing $driver: build the tests first (make unit)" >&2; exit 1; }

export TIMBRALON_SOUND_DIR=/tmp/timbralon-bench-$(id -u)-$$
export PULSE_SERVER=unix:$TIMBRALON_SOUND_DIR/native
trap '"$server_script" stop' EXIT
"$server_script" start >/dev/null

# Runs "$@" with GNU time; prints "user+sys_seconds max_rss_kb" on the last line of $1's file.
timed() {
    local out=$1
    shift
    /usr/bin/time -f "%U %S %M" -o "$out" "$@"
}
