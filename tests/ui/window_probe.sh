# Sourced by the window tests that start the program themselves: where its window is on the X
# server, and the program started with a trace to read.
#
#   window_frame WID         the outer frame: left top width height
#   window_above WID         succeeds when the window manager keeps it above others
#   wait_for_trace FILE PAT  waits up to 5 s for a trace line matching PAT
#   trace_last FILE LABEL    the latest text traced for LABEL

window_frame() {
    local l r t b x y w h
    IFS=, read -r l r t b <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')"
    read -r x y w h <<<"$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4}
        /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')"
    echo $((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))
}

window_above() {
    xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE
}

wait_for_trace() {
    local _
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

trace_last() {
    awk -v l="$2" '$1 == l {t = $0} END {sub(/^[^ ]+ [^ ]+ /, "", t); print t}' "$1"
}
