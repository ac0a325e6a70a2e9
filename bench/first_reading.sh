#!/usr/bin/env bash
# The first moments of a live stream: for each sound-server kind and rate, STARTS runs of
# `timbralon-measure --live --blocks 2` against the private server's tone (400 Hz left, 1000 Hz
# right), counting first lines that are not the tone's reading, and STARTS runs of
# `--calibrate 400 --blocks 3 --save`, counting stored factors further than 1e-4 from 1.
#
#   bench/first_reading.sh [BUILD_DIR]        (default build)
#
# SERVERS (default "pulseaudio pipewire"), RATES (default "48000 96000 192000") and STARTS
# (default 20) choose the runs. Prints one row per kind and rate, then the wrong first lines.
set -uo pipefail

build=${1:-build}
measure=${MEASURE:-$build/cli/timbralon-measure}
server_script=$(dirname "${BASH_SOURCE[0]}")/../tests/sound_server.sh
servers=${SERVERS:-pulseaudio pipewire}
rates=${RATES:-48000 96000 192000}
starts=${STARTS:-20}
expected=$'2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц'
[ -x "$measure" ] || { echo "missing $measure: build timbralon-measure first" >&2; exit 1; }

work=$(mktemp -d)
export TIMBRALON_SOUND_DIR
cleanup() {
    [[ -n ${TIMBRALON_SOUND_DIR:-} ]] && "$server_script" stop
    rm -rf "$work"
}
trap cleanup EXIT

# The calibration factor a settings file stores: its fourth line.
stored_factor() { sed -n '4{s/\r//;p}' "$1" | tr -d ' '; }

printf '%-10s %6s %6s %14s %10s %s\n' server rate starts "wrong first" "bad factor" \
    "factors (min .. max)"
for kind in $servers; do
    TIMBRALON_SOUND_DIR=/tmp/timbralon-first-reading-$kind-$$
    export PULSE_SERVER=unix:$TIMBRALON_SOUND_DIR/native
    TIMBRALON_SOUND_SERVER=$kind "$server_script" start >/dev/null || exit 1
    for rate in $rates; do
        wrong=0
        bad=0
        factors=()
        for run in $(seq "$starts"); do
            timeout 30 "$measure" --live --rate "$rate" --blocks 2 >"$work/out" 2>"$work/err"
            first=$(head -n 1 "$work/out")
            if [[ $first != "$expected" ]]; then
                wrong=$((wrong + 1))
                echo "$kind $rate start $run: ${first:-<no line>}" >>"$work/wrong"
            fi
            rm -f "$work/velk.dat"
            timeout 30 "$measure" --live --rate "$rate" --blocks 3 --calibrate 400 \
                --save "$work/velk.dat" >/dev/null 2>&1
            factor=$(stored_factor "$work/velk.dat" 2>/dev/null)
            factors+=("${factor:-none}")
            if ! awk -v f="${factor:-x}" 'BEGIN { exit !(f + 0 == f && f - 1 < 1e-4 && 1 - f < 1e-4) }'
            then
                bad=$((bad + 1))
            fi
        done
        range=$(printf '%s\n' "${factors[@]}" | sort -g | sed -n '1p;$p' | paste -sd' ')
        printf '%-10s %6s %6s %14s %10s %s\n' "$kind" "$rate" "$starts" "$wrong" "$bad" \
            "${range/ / .. }"
    done
    "$server_script" stop
done
if [[ -s $work/wrong ]]; then
    echo
    echo "wrong first lines:"
    cat "$work/wrong"
fi
