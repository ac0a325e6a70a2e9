# Sourced by the window's end-to-end test and its figures script: a virtual X screen of 1280 x 800
# with openbox as the window manager.
#
#   start_virtual_display DIR    starts both, exports DISPLAY, appends their pids to the array
#                                `pids` (the caller ends them) and returns once openbox manages
#                                the screen; DIR receives the display number.
start_virtual_display() {
    local dir=$1
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -s $dir/display ]] && break; sleep 0.05; done
    export DISPLAY=:$(cat "$dir/display")
    openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.05
    done
}
