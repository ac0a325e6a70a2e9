#!/usr/bin/env bash
# Delay from a step of the input tone to the first changed reading, at 192000 and 48000 frames per
# second: the driver plays its own tone into a private sound server (started without the test
# tone) and switches the left channel between 400 and 500 Hz STEPS times (default 20) at random
# moments. The step's moment is when the switched audio reaches the sink (written plus the
# player's latency). Target: at most one buffer plus 20 ms. PipeWire hands a recording its frames
# at the end of each graph cycle (1024 frames at 48000 by default, 21.3 ms), so there a step just
# before a buffer's end can show up to one cycle more.
#
#   bench/live_latency.sh [BUILD_DIR]      (default: build)
set -euo pipefail
export TIMBRALON_TONE=off
source "$(dirname "$0")/live_common.sh"
steps=${STEPS:-20}
for rate in 192000 48000; do
    "$driver" --rate "$rate" --steps "$steps" | grep -E '^(rate|summary)'
done
