#!/usr/bin/env bash
# timbralon-measure --live with fine readings, the summary and the clock fit against the private
# sound server and its test tone (400 Hz left, 1000 Hz right), at 48000 Hz.
#
#   live_precise_test.sh PATH_TO_TIMBRALON_MEASURE [ROW...]   (PULSE_SERVER names the server)
#
# Rows: precise, timestamps-json, clock-summary, interrupt-summary, gate-timestamps; all of
# them when none is named.
set -uo pipefail
measure=$1
shift
# shellcheck source=SCRIPTDIR/background_run.sh
. "$(dirname "$0")/background_run.sh"
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(precise timestamps-json clock-summary interrupt-summary gate-timestamps)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

[[ ${PULSE_SERVER:-} == unix:* ]] || { echo "PULSE_SERVER must name the private server"; exit 1; }

# Lines of four fields whose frequencies are the tone's within 0.01 Hz, and whose sigmas are
# far smaller. A busy machine may leave a graph cycle silent, which spoils a block: most lines,
# not all, must hold.
good_lines() {
    awk -F'\t' 'NF == 4 && ($1 - 400) ^ 2 < 1e-4 && ($3 - 1000) ^ 2 < 1e-4 &&
                $2 > 0 && $2 < 0.001 && $4 > 0 && $4 < 0.001 { n++ } END { print n + 0 }' "$1"
}

row_precise() {
    timeout 30 "$measure" --live --precise --blocks 6 >"$work/out" 2>"$work/err"
    local status=$? lines good
    lines=$(wc -l <"$work/out")
    good=$(good_lines "$work/out")
    # Nothing on standard error but the notice of a source at another rate (PulseAudio's test
    # source runs at 192000 Hz).
    if [[ $status -eq 0 && $lines -eq 6 && $good -ge 4 &&
          -z $(grep -v ' Hz and resamples to 48000 Hz$' "$work/err") ]]; then
        pass "--live --precise --blocks 6: $good good lines"
    else
        fail "--live --precise --blocks 6: status $status, $lines lines, $good good"
        cat "$work/out" "$work/err"
    fi
}

# JSON lines with the time stamp as their first, quoted field, and the plain readings' numbers.
row_timestamps_json() {
    timeout 30 "$measure" --live --timestamps --format json --blocks 3 >"$work/out" 2>"$work/err"
    local status=$?
    local pattern='^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}[+-][0-9]{2}:[0-9]{2}","left_period_us":[0-9.]+,"left_frequency_hz":[0-9.]+,"right_period_us":[0-9.]+,"right_frequency_hz":[0-9.]+\}$'
    if [[ $status -eq 0 && $(grep -cE "$pattern" "$work/out") -eq 3 ]]; then
        pass "--timestamps --format json"
    else
        fail "--timestamps --format json: status $status"; cat "$work/out" "$work/err"
    fi
}

# The clock fit over 12 buffers: a figure in ppm with its uncertainty on standard error, after
# the statistics.
row_clock_summary() {
    timeout 30 "$measure" --live --clock --summary --blocks 12 >"$work/out" 2>"$work/err"
    local status=$?
    local pattern='^card clock against the system clock: [+-][0-9.]+ ppm, standard uncertainty [0-9.]+ ppm, from 12 buffers over [0-9.]+ s$'
    if [[ $status -eq 0 && $(wc -l <"$work/out") -eq 12 && $(grep -cE "$pattern" "$work/err") -eq 1 &&
          $(grep -c '^left (Hz) ' "$work/err") -eq 1 ]]; then
        pass "--live --clock --summary: $(grep -E "$pattern" "$work/err")"
    else
        fail "--live --clock --summary: status $status"; cat "$work/out" "$work/err"
    fi
}

# Ctrl-C and SIGTERM end the run with the summary printed.
row_interrupt_summary() {
    local signal status pid
    for signal in INT TERM; do
        start_background "$work/out" "$work/err" "$measure" --live --precise --summary --format csv
        pid=$background_pid
        await_lines "$work/out" 4
        kill -"$signal" "$pid"
        await_end "$pid"
        if [[ $status -eq 0 && $(head -n 1 "$work/out") == left_hz,left_sigma_hz,right_hz,right_sigma_hz &&
              $(grep -c '^right (Hz) ' "$work/err") -eq 1 &&
              $(grep -c '^tau 1 block ' "$work/err") -eq 1 ]]; then
            pass "SIG$signal prints the summary"
        else
            fail "SIG$signal: status $status"; cat "$work/out" "$work/err"
        fi
    done
}

# Gates of 1 s live: a line a gate that says when its first and last buffers came, the tones
# within 0.01 Hz. A graph cycle left silent on a busy machine ends a gate early (gap); the
# lines must still say so and when, and the five blocks in doubt after it leave room for a full
# gate before the run ends.
row_gate_timestamps() {
    timeout 30 "$measure" --live --gate 1 --timestamps --format csv --blocks 16 \
        >"$work/out" 2>"$work/err"
    local status=$?
    local stamp='"?[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}[+-][0-9]{2}:[0-9]{2}"?'
    local header=time_start,time_end,left_hz,left_sigma_hz,right_hz,right_sigma_hz,gate_start_s,gate_s,gate_end
    local lines good
    lines=$(grep -cE "^$stamp,$stamp,.*,(full|gap|end)\$" "$work/out")
    good=$(awk -F, 'NR > 1 && $9 == "full" && ($3 - 400) ^ 2 < 1e-4 && ($5 - 1000) ^ 2 < 1e-4 &&
                    $2 > $1 { n++ } END { print n + 0 }' "$work/out")
    if [[ $status -eq 0 && $(head -n 1 "$work/out") == "$header" && $lines -ge 2 &&
          $lines -eq $(($(wc -l <"$work/out") - 1)) && $good -ge 1 ]]; then
        pass "--live --gate 1 --timestamps: $lines gates, $good full and right"
    else
        fail "--live --gate 1 --timestamps: status $status, $lines gate lines, $good good"
        cat "$work/out" "$work/err"
    fi
}

for row in "${rows[@]}"; do
    case $row in
    precise) row_precise ;;
    timestamps-json) row_timestamps_json ;;
    clock-summary) row_clock_summary ;;
    interrupt-summary) row_interrupt_summary ;;
    gate-timestamps) row_gate_timestamps ;;
    *) fail "unknown row $row" ;;
    esac
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
