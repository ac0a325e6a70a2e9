#!/usr/bin/env bash
# Runs a window test on a virtual X screen with openbox, so that the window manager frames and
# places its windows as on a desktop; the screen and the manager end with the test.
#
#   on_virtual_display.sh COMMAND [ARGUMENT...]
set -euo pipefail

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/virtual_display.sh"
start_virtual_display "$work"
QT_QPA_PLATFORM=xcb "$@"
