#!/usr/bin/env bash
# CPU time per second of audio and memory of the live ring at 192000 frames per second, recording
# a 400/1000 Hz tone from a private sound server for SECONDS (default 60). Beside it, in the same
# run and on the same server, `parec` records the same stream in 20 ms fragments to /dev/null
# (the ring asks for one buffer's worth at a time): the cost of merely receiving the audio, as the
# baseline. When the command-line meter is built, its --live mode is measured the same way, with
# and without --precise, and with --metrics while curl scrapes it every second.
#
#   bench/live_cpu.sh [BUILD_DIR]      (default: build; SECONDS_LIVE=60, RATE=192000, MEASURE=path
#                                      of timbralon-measure when not in BUILD_DIR/cli)
# Targets: under 1 % of one core per second of audio, under 30 MB resident.
set -euo pipefail
source "$(dirname "$0")/live_common.sh"
seconds=${SECONDS_LIVE:-60}
rate=${RATE:-192000}
work=$(mktemp -d)
trap 'rm -rf "$work"; "$server_script" stop' EXIT

timed "$work/parec.time" timeout "$seconds" parec --raw --rate="$rate" --channels=2 \
    --format=s16le --latency-msec=20 >/dev/null 2>&1 &
baseline=$!
"$driver" --rate "$rate" --seconds "$seconds" --report "$seconds" >"$work/driver.out"
wait "$baseline" || true

read -r b_user b_sys b_rss < <(tail -n 1 "$work/parec.time")
summary=$(grep '^summary' "$work/driver.out")
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$summary"; }
ring_cpu=$(field cpu_s)
audio=$(field audio_s)
awk -v rate="$rate" -v audio="$audio" -v cpu="$ring_cpu" -v rss="$(field rss_last_kb)" \
    -v peak="$(field peak_rss_kb)" -v dropped="$(field dropped_frames)" \
    -v bcpu="$(echo "$b_user + $b_sys" | bc -l)" -v bsec="$seconds" -v brss="$b_rss" 'BEGIN {
    ring = 100 * cpu / audio; base = 100 * bcpu / bsec
    printf "live ring at %d Hz, %.0f s of audio\n", rate, audio
    printf "  ring      %.3f %% of one core per second of audio   RSS %.1f MB (peak %.1f MB)   dropped frames %d\n", ring, rss / 1024, peak / 1024, dropped
    printf "  parec     %.3f %% of one core per second of audio   RSS %.1f MB   (baseline: receiving only)\n", base, brss / 1024
    if (base > 0) printf "  ratio     %.2f x the baseline\n", ring / base
    printf "  targets   < 1 %% of one core, < 30 MB\n"
}'

if [ -x "$measure" ]; then
    # Today's lines, then the fine readings of --precise (a sine fit per channel and block).
    for mode in "" --precise; do
        timed "$work/measure.time" timeout -s INT "$seconds" "$measure" --live --rate "$rate" \
            $mode >/dev/null 2>&1 || true
        read -r m_user m_sys m_rss < <(tail -n 1 "$work/measure.time")
        awk -v cpu="$(echo "$m_user + $m_sys" | bc -l)" -v s="$seconds" -v rss="$m_rss" \
            -v mode="${mode:+ $mode}" 'BEGIN {
            printf "  timbralon-measure --live%s   %.3f %% of one core per second   max RSS %.1f MB\n", mode, 100 * cpu / s, rss / 1024
        }'
    done
    # --metrics with a scrape every second, as a Prometheus with a 1 s interval scrapes it.
    timed "$work/measure.time" timeout -s INT "$seconds" "$measure" --live --rate "$rate" \
        --metrics 127.0.0.1:0 >/dev/null 2>"$work/metrics.err" &
    meter=$!
    scrapes=0
    failed_scrapes=0
    while kill -0 "$meter" 2>/dev/null; do
        port=$(sed -n 's|.*serving metrics at http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' \
            "$work/metrics.err")
        if [ -n "$port" ]; then
            if curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$port/metrics"; then
                scrapes=$((scrapes + 1))
            else
                failed_scrapes=$((failed_scrapes + 1))
            fi
        fi
        sleep 1
    done
    wait "$meter" || true
    read -r m_user m_sys m_rss < <(tail -n 1 "$work/measure.time")
    awk -v cpu="$(echo "$m_user + $m_sys" | bc -l)" -v s="$seconds" -v rss="$m_rss" \
        -v scrapes="$scrapes" -v failed="$failed_scrapes" 'BEGIN {
        printf "  timbralon-measure --live --metrics, %d scrapes (%d failed)   %.3f %% of one core per second   max RSS %.1f MB\n", scrapes, failed, 100 * cpu / s, rss / 1024
    }'
fi
