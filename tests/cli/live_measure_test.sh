#!/usr/bin/env bash
# timbralon-measure --live against the private sound server and its test tone (400 Hz left,
# 1000 Hz right): readings, block count, timestamps, every line from a new stream's first at each
# rate, and a clean stop that still saves, by Ctrl-C, SIGTERM, SIGHUP and a closed output pipe.
#
#   live_measure_test.sh PATH_TO_TIMBRALON_MEASURE [ROW...]   (PULSE_SERVER names the server)
#
# Rows: blocks, timestamps, first-line-48000, first-line-96000, first-line-192000, interrupt,
# closed-pipe;
# all of them when none is named.
set -uo pipefail
measure=$1
shift
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] ||
    rows=(blocks timestamps first-line-48000 first-line-96000 first-line-192000 interrupt
        closed-pipe)
expected=$'2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

[[ ${PULSE_SERVER:-} == unix:* ]] || { echo "PULSE_SERVER must name the private server"; exit 1; }

# Eight blocks at the default rate, every one the tone's reading.
row_blocks() {
    timeout 30 "$measure" --live --blocks 8 >"$work/out" 2>"$work/err"
    local status=$?
    local lines
    lines=$(wc -l <"$work/out")
    if [[ $status -eq 0 && $lines -eq 8 && $(grep -cxF "$expected" "$work/out") -eq 8 ]]; then
        pass "--live --blocks 8 at 48000"
    else
        fail "--live --blocks 8: status $status, $lines lines"; cat "$work/out" "$work/err"
    fi
}

# Timestamps in front of the readings, at another rate.
row_timestamps() {
    timeout 30 "$measure" --live --rate 96000 --blocks 4 --timestamps >"$work/out" 2>"$work/err"
    local status=$?
    local pattern=$'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\t2500\\.0 мкс\t400\\.00 Гц\t'
    if [[ $status -eq 0 && $(grep -cE "$pattern" "$work/out") -eq 4 ]]; then
        pass "--timestamps at 96000"
    else
        fail "--timestamps at 96000: status $status"; cat "$work/out" "$work/err"
    fi
}

# A new stream at RATE: the first line is already the tone's reading, whatever the server does
# while the stream starts (one that resamples from another rate begins with silence and ringing).
row_first_line() {
    local rate=$1
    timeout 30 "$measure" --live --rate "$rate" --blocks 2 >"$work/out" 2>"$work/err"
    local status=$?
    if [[ $status -eq 0 && $(grep -cxF "$expected" "$work/out") -eq 2 ]]; then
        pass "every line from the first at $rate"
    else
        fail "first lines at $rate: status $status"; cat "$work/out" "$work/err"
    fi
}

# A stop signal ends the run cleanly, and --save writes the settings of the run.
row_interrupt() {
    local signal status saved pid
    for signal in INT TERM HUP; do
        rm -f "$work/velk.dat"
        "$measure" --live --sensitivity 35 --save "$work/velk.dat" >"$work/out" 2>"$work/err" &
        pid=$!
        for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge 2 ]] && break; sleep 0.1; done
        kill -"$signal" "$pid"
        timeout 10 tail --pid="$pid" -f /dev/null
        wait "$pid"
        status=$?
        saved=$(od -An -c "$work/velk.dat" 2>/dev/null | tr -s ' ')
        if [[ $status -eq 0 && $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000
35' ]]; then
            pass "SIG$signal stops cleanly and saves"
        else
            fail "SIG$signal: status $status, saved: $saved"; cat "$work/err"
        fi
    done
}

# A reader that goes away ends the run as a closed pipe ends a filter (status 141), after the
# save.
row_closed_pipe() {
    rm -f "$work/velk.dat"
    timeout 30 "$measure" --live --sensitivity 35 --save "$work/velk.dat" 2>"$work/err" |
        head -n 1 >"$work/out"
    local status=${PIPESTATUS[0]}
    if [[ $status -eq 141 && $(wc -l <"$work/out") -eq 1 &&
          $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000
35' ]]; then
        pass "closed pipe stops, saves and says so"
    else
        fail "closed pipe: status $status"; cat "$work/err"
    fi
}

for row in "${rows[@]}"; do
    case $row in
    blocks) row_blocks ;;
    timestamps) row_timestamps ;;
    first-line-*) row_first_line "${row#first-line-}" ;;
    interrupt) row_interrupt ;;
    closed-pipe) row_closed_pipe ;;
    *) fail "unknown row $row" ;;
    esac
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
