#!/usr/bin/env bash
# timbralon-measure --live --precise from a source finer than 16 bits: a private sound server of
# its own (the kind of TIMBRALON_SOUND_SERVER, in a folder beside TIMBRALON_SOUND_DIR) whose null
# sink holds 32-bit floats, playing a quiet tone (400 Hz left, 1000 Hz right at -60 dBFS, 33
# sample units of 16 bits peak) as floats. The live fine readings must be as fine as those of the
# same tone recorded in floats with parec and read from the file, and far finer than those of
# its 16-bit recording; so must the live gates against the gates of the 16-bit recording.
#
#   live_fine_test.sh PATH_TO_TIMBRALON_MEASURE PATH_TO_SOUND_SERVER_SH
set -uo pipefail
measure=$1
sound_server=$2
work=$(mktemp -d)
export TIMBRALON_SOUND_DIR=${TIMBRALON_SOUND_DIR:?the server folder of the build}-fine
export PULSE_SERVER=unix:$TIMBRALON_SOUND_DIR/native
trap '"$sound_server" stop; rm -rf "$work"' EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# Started at the usual level, which start waits to hear, then made quiet.
TIMBRALON_SINK_FORMAT=float32le "$sound_server" start >/dev/null || { echo "no server"; exit 1; }
TIMBRALON_SINK_FORMAT=float32le TIMBRALON_TONE_GAIN_DB=-60 "$sound_server" tone 400 1000
sleep 1

# The median of a column over lines of four fields whose frequencies are the tone's.
median_sigma() {
    awk -F'\t' -v column="$2" 'NF == 4 && ($1 - 400) ^ 2 < 1e-4 && ($3 - 1000) ^ 2 < 1e-4 {
            print $column }' "$1" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# Three seconds of the source as parec records it in FORMAT, read from a WAV file by --precise.
# A short fragment, since PipeWire otherwise hands a new stream its first audio only after
# seconds.
offline() {
    local format=$1 encoding
    [[ $format == s16le ]] && encoding="-b 16 -e signed-integer" || encoding="-b 32 -e floating-point"
    timeout 3 parec --raw --format="$format" --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$format.raw"
    # shellcheck disable=SC2086
    sox -t raw -r 48000 -c 2 $encoding "$work/$format.raw" "$work/$format.wav"
    "$measure" --precise "$work/$format.wav" >"$work/$format.out"
}

timeout 30 "$measure" --live --precise --blocks 6 >"$work/live" 2>"$work/err"
status=$?
offline s16le
offline float32le
for column in 2 4; do
    live=$(median_sigma "$work/live" $column)
    float=$(median_sigma "$work/float32le.out" $column)
    sixteen=$(median_sigma "$work/s16le.out" $column)
    what="column $column: live sigma $live Hz, parec float $float Hz, parec 16-bit $sixteen Hz"
    # The float path leaves only the tone's own float rounding and the server's conversions;
    # 16 bits leave a quantisation a thousand times coarser at this level.
    if [[ $status -eq 0 && -n $live && -n $float && -n $sixteen ]] &&
        awk -v l="$live" -v f="$float" -v s="$sixteen" \
            'BEGIN { exit !(l > 0 && l < 30 * f && l * 100 < s) }'; then
        pass "$what"
    else
        fail "$what (status $status)"
        cat "$work/live" "$work/err"
    fi
done

# The gates' phases take the same samples live: gates of two blocks, against the same gates
# of the 16-bit recording.
median_gate_sigma() {
    awk -F, -v column="$2" 'NR > 1 && $7 == "full" && ($1 - 400) ^ 2 < 1e-4 &&
            ($3 - 1000) ^ 2 < 1e-4 { print $column }' "$1" |
        sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
timeout 30 "$measure" --live --gate 0.5 --format csv --blocks 6 >"$work/live-gate" 2>"$work/err"
status=$?
"$measure" --gate 0.5 --format csv "$work/s16le.wav" >"$work/s16le-gate.out"
for column in 2 4; do
    live=$(median_gate_sigma "$work/live-gate" $column)
    sixteen=$(median_gate_sigma "$work/s16le-gate.out" $column)
    what="gates, column $column: live sigma $live Hz, parec 16-bit $sixteen Hz"
    if [[ $status -eq 0 && -n $live && -n $sixteen ]] &&
        awk -v l="$live" -v s="$sixteen" 'BEGIN { exit !(l > 0 && l * 100 < s) }'; then
        pass "$what"
    else
        fail "$what (status $status)"
        cat "$work/live-gate" "$work/err"
    fi
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
