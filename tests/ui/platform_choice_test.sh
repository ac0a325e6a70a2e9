#!/usr/bin/env bash
# The display platform the program runs on where a Wayland compositor (weston, headless) and an
# X server (Xvfb with openbox) are both there, as on a Wayland desktop with XWayland, and where
# only the compositor is: one row per choice.
#
#   platform_choice_test.sh PROGRAM
#
# Needs the sound server named by PULSE_SERVER only to have something to measure.
set -euo pipefail

program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d -t timbralon-platform.XXXXXX)
pids=()
app=

cleanup() {
    local pid
    for pid in $app "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $app "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

row=
fail() {
    echo "FAIL: $row: $*" >&2
    [[ -f ${trace:-} ]] && sed 's/^/trace: /' "$trace" | head -n 5 >&2
    [[ -f $work/program.log ]] && sed 's/^/log: /' "$work/program.log" | head -n 5 >&2
    exit 1
}
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $row: $what"; else fail "$what"; fi
}

# The compositor, with its socket in a runtime folder of its own.
runtime=$work/runtime
mkdir -m 700 "$runtime"
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=wayland-timbralon \
    --idle-time=0 --no-config >"$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $runtime/wayland-timbralon ]] && break; sleep 0.05; done
[[ -S $runtime/wayland-timbralon ]] || { cat "$work/weston.log" >&2; exit 1; }

source "$here/virtual_display.sh"
source "$here/window_probe.sh"
start_virtual_display "$work"
x_display=$DISPLAY

cd "$work"
cp "$here/../../data/default-velk.dat" velk.dat

# Runs the program with ENV... (as for env) and ARGS... after "--"; checks the platform it
# reports, and on X where its window is. The program is ended by a signal: no close is needed.
run_row() {
    local expected=$1
    shift
    local env_args=()
    while [[ $1 != -- ]]; do env_args+=("$1"); shift; done
    shift
    trace=$work/trace.txt
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" \
        TIMBRALON_TRACE=1 "${env_args[@]}" "$program" "$@" >"$trace" 2>"$work/program.log" &
    app=$!
    wait_for_trace "$trace" '^shown ' || fail "the window was not shown"
    check "runs on $expected" grep -qx "platform $expected" "$trace"
    if [[ $expected == xcb ]]; then
        local wid
        wid=$(DISPLAY=$x_display timeout 10 xdotool search --sync --onlyvisible --name '^Тимбралон$' |
            head -n 1) || fail "no window on the X server"
        check "outer frame at (463, 0)" test "$(DISPLAY=$x_display window_frame "$wid" | cut -d' ' -f1-2)" = "463 0"
        check "stays on top" env DISPLAY="$x_display" bash -c "$(declare -f window_above); window_above $wid"
    else
        check "no window on the X server" bash -c \
            "! DISPLAY=$x_display xdotool search --onlyvisible --name '^Тимбралон\$' >/dev/null"
    fi
    kill "$app"
    wait "$app" 2>/dev/null || true
    app=
}

# A Wayland session names itself, and Qt would pick Wayland by that alone.
session=(XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE WAYLAND_DISPLAY=wayland-timbralon)
row="X server and compositor"
run_row xcb "${session[@]}" DISPLAY="$x_display" --
row="X server and compositor, QT_QPA_PLATFORM=wayland"
run_row wayland "${session[@]}" DISPLAY="$x_display" QT_QPA_PLATFORM=wayland --
row="X server and compositor, -platform wayland"
run_row wayland "${session[@]}" DISPLAY="$x_display" -- -platform wayland
row="compositor only"
run_row wayland "${session[@]}" --
row="X server only"
run_row xcb DISPLAY="$x_display" --
