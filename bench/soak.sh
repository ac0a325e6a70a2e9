#!/usr/bin/env bash
# Soak run of the live ring: 10 minutes (SECONDS_SOAK=600) at 192000 frames per second from a
# private sound server. Prints a line a minute and a verdict: every buffer delivered (the buffers
# counted against the clock stay within one buffer), no frame dropped, resident memory flat.
#
#   bench/soak.sh [BUILD_DIR]      (default: build)
set -euo pipefail
source "$(dirname "$0")/live_common.sh"
seconds=${SECONDS_SOAK:-600}
rate=${RATE:-192000}
out=$(mktemp)
trap 'rm -f "$out"; "$server_script" stop' EXIT

"$driver" --rate "$rate" --seconds "$seconds" --report 60 | tee "$out"
awk '
    /^t=/ {
        for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        behind = v["behind_frames"] < 0 ? -v["behind_frames"] : v["behind_frames"]
        if (behind > worst) worst = behind
        if (first_rss == "") first_rss = v["rss_kb"]
        last_rss = v["rss_kb"]; dropped = v["dropped_frames"]; lost = v["lost_frames"]
        buffers = v["buffers"]; waiting = v["most_waiting"]
    }
    END {
        printf "soak: %d buffers, worst distance from the clock %d frames (one buffer is 12000), ", buffers, worst
        printf "dropped %d frames (no buffer queued), lost %d (gaps from the server), ", dropped, lost
        printf "at most %d notifications waiting, RSS %d kB after the first minute, %d kB at the end\n", waiting, first_rss, last_rss
        ok = worst <= 12000 && dropped == 0 && lost == 0 && last_rss - first_rss < 1024
        print ok ? "soak: every buffer delivered, nothing dropped, memory flat" : "soak: FAULT"
        exit !ok
    }' "$out"
