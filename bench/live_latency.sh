#!/usr/bin/env bash
# Delay from a step of the input tone to the first changed reading, at 192000 and 48000 frames per
# second: the driver plays its own tone into a private sound server (started without the test
# tone) and switches the left channel between 400 and 500 Hz STEPS times (default 20) at random
# moments. The step's moment is when the switched audio reaches the sink (written plus the
# player's latency). Target: at most one buffer plus 20 ms. PipeWire hands a recording its frames
# at the end of each graph cycle (1024 frames at 48000 by default, 21.3 ms), so there a step just
# before a buffer's end can show up to one cycle more.
#
# With TIMBRALON_SOUND_SERVER=pipewire, QUANTA="64 1024 8192" forces each quantum in turn
# (clock.force-quantum); a rate whose resampled cycle the server caps (quantum x rate / 48000 above
# 8192 frames) brings no buffers and is left out.
#
#   bench/live_latency.sh [BUILD_DIR]      (default: build)
set -euo pipefail
export TIMBRALON_TONE=off
source "$(dirname "$0")/live_common.sh"
steps=${STEPS:-20}
for quantum in ${QUANTA:-default}; do
    if [[ $quantum != default ]]; then
        "$server_script" quantum "$quantum"
        echo "quantum $quantum"
    fi
    for rate in 192000 48000; do
        [[ $quantum != default ]] && ((quantum * rate / 48000 > 8192)) && continue
        "$driver" --rate "$rate" --steps "$steps" | grep -E '^(rate|summary)'
    done
done
