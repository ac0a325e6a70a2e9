#!/usr/bin/env bash
# timbralon-measure --live against the private sound server and its test tone (400 Hz left,
# 1000 Hz right): readings, block count, timestamps, and a clean stop that still saves, by
# Ctrl-C, SIGTERM, SIGHUP and a closed output pipe.
#
#   live_measure_test.sh PATH_TO_TIMBRALON_MEASURE      (PULSE_SERVER names the private server)
set -uo pipefail
measure=$1
expected=$'2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

[[ ${PULSE_SERVER:-} == unix:* ]] || { echo "PULSE_SERVER must name the private server"; exit 1; }

# Eight blocks at the default rate, every one the tone's reading.
timeout 30 "$measure" --live --blocks 8 >"$work/out" 2>"$work/err"
status=$?
lines=$(wc -l <"$work/out")
if [[ $status -eq 0 && $lines -eq 8 && $(grep -cxF "$expected" "$work/out") -eq 8 ]]; then
    pass "--live --blocks 8 at 48000"
else
    fail "--live --blocks 8: status $status, $lines lines"; cat "$work/out" "$work/err"
fi

# Timestamps in front of the readings, at another rate.
timeout 30 "$measure" --live --rate 96000 --blocks 4 --timestamps >"$work/out" 2>"$work/err"
status=$?
pattern=$'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\t2500\\.0 мкс\t400\\.00 Гц\t'
if [[ $status -eq 0 && $(grep -cE "$pattern" "$work/out") -eq 4 ]]; then
    pass "--timestamps at 96000"
else
    fail "--timestamps at 96000: status $status"; cat "$work/out" "$work/err"
fi

# A stop signal ends the run cleanly, and --save writes the settings of the run.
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
    if [[ $status -eq 0 && $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000\r\n35' ]]; then
        pass "SIG$signal stops cleanly and saves"
    else
        fail "SIG$signal: status $status, saved: $saved"; cat "$work/err"
    fi
done

# A reader that goes away ends the run as a closed pipe ends a filter (status 141), after the
# save.
rm -f "$work/velk.dat"
timeout 30 "$measure" --live --sensitivity 35 --save "$work/velk.dat" 2>"$work/err" | head -n 1 >"$work/out"
status=${PIPESTATUS[0]}
if [[ $status -eq 141 && $(wc -l <"$work/out") -eq 1 &&
      $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000\r\n35' ]]; then
    pass "closed pipe stops, saves and says so"
else
    fail "closed pipe: status $status"; cat "$work/err"
fi

echo "$((6 - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
