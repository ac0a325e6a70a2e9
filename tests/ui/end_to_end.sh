#!/usr/bin/env bash
# The real program under a virtual X server with openbox, recording the private sound server's
# test tone (400 Hz left, 1000 Hz right): the window's title, size, place and stay-on-top state,
# the first readings with the first buffer that reaches the window, F1 and the help window beside
# it, F2 and the trend window beside it, Esc on the calibration panel, and the close box saving
# the settings; then, started at 96000 frames per second, the rate list's drop-down (opening it is
# no restart, a pick is one) and an error box standing above the always-on-top window, centred on
# it; F1 with the list dropped down; a close that cannot save, where Enter stays and "Закрыть без
# сохранения" ends the program; at QT_SCALE_FACTOR=2 the help window on the screen. Screenshots
# stay in the output folder.
#
#   end_to_end.sh PROGRAM SOUND_SERVER_SCRIPT OUTPUT_DIR
#
# Uses the server named by PULSE_SERVER when it answers, else starts one for the run.
set -euo pipefail

program=$(realpath "$1")
default_settings=$(realpath "$(dirname "$0")/../../data/default-velk.dat")
sound_server=$(realpath "$2")
out=$3
mkdir -p "$out"
rm -f "$out"/*.png "$out"/trace.txt
work=$(mktemp -d)
pids=()
started_server=0

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [[ $started_server == 1 ]]; then
        "$sound_server" stop || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [[ -n ${DISPLAY:-} ]] && import -window root "$out/failure.png" 2>/dev/null || true
    [[ -f $work/trace.txt ]] && cp "$work/trace.txt" "$out/trace.txt"
    exit 1
}
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# The first window that `xdotool search ARGS` finds, waiting up to 10 s. Searched again and again
# rather than with --sync: xdotool ends on an X error when a window it walks past goes away
# meanwhile (a drop-down closing, a help window being placed), which is no failure of the meter.
find_window() {
    local found
    for _ in $(seq 100); do
        found=$(xdotool search "$@" 2>/dev/null | head -n 1)
        [[ -n $found ]] && { echo "$found"; return 0; }
        sleep 0.1
    done
    return 1
}
window_shown() { find_window "$@" >/dev/null; }

if ! "$sound_server" status 2>/dev/null; then
    export TIMBRALON_SOUND_DIR=$work/sound
    eval "export $("$sound_server" start | tail -n 1)"
    started_server=1
fi

# For the log: milliseconds until a plain recording client has received one buffer, 12000 frames
# at 48000. The server delivers in blocks whose phase varies from stream to stream (from 0.3 to
# 1.5 s on the private PulseAudio), so the meter's own first reading is judged by the buffers that
# came before it, not by the clock.
server_ms=""
for _ in 1 2 3; do
    begin=$(date +%s%N)
    parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 2>/dev/null \
        | head -c 48000 >/dev/null || true
    server_ms+=" $((($(date +%s%N) - begin) / 1000000))"
done
echo "a plain recording client received its first buffer after$server_ms ms"

# The virtual screen and its window manager.
source "$(dirname "$0")/virtual_display.sh"
start_virtual_display "$work"

cd "$work"
cp "$default_settings" velk.dat
TIMBRALON_TRACE=1 "$program" >trace.txt 2>program.log &
app=$!
pids+=($app)

wid=$(find_window --name '^Тимбралон$') || fail "no window"
for _ in $(seq 100); do grep -q '^shown ' trace.txt && break; sleep 0.05; done

extents() { xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' '; }
client_xy() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'; }
client_wh() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}'; }
# The outer frame: left, top, width, height.
frame() {
    local e l r t b x y w h
    e=$(extents "$1")
    IFS=, read -r l r t b <<<"$e"
    read -r x y <<<"$(client_xy "$1")"
    read -r w h <<<"$(client_wh "$1")"
    echo $((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))
}

check "title" bash -c "xprop -id $wid _NET_WM_NAME | grep -q '= \"Тимбралон\"'"
check "client size 250 x 97" test "$(client_wh "$wid")" = "250 97"
read -r fx fy fw fh <<<"$(frame "$wid")"
check "outer frame at (463, 0), was ($fx, $fy)" test "$fx $fy" = "463 0"
check "stays on top" bash -c "xprop -id $wid _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
check "not resizable" bash -c "xprop -id $wid WM_NORMAL_HINTS | grep -q 'program specified minimum size: 250 by 97'"

# The readings: the first full set comes with the first buffer that reaches the window, before
# the second one ("buffer" lines in the trace).
for _ in $(seq 100); do grep -q '^Label1 ' trace.txt && break; sleep 0.05; done
cp trace.txt "$out/trace.txt"
shown=$(awk '$1 == "shown" {print $2; exit}' trace.txt)
first=$(awk '$1 == "Label2" {print $2; exit}' trace.txt)
[[ -n $shown && -n $first ]] || fail "no reading in the trace"
echo "window shown to first reading: $((first - shown)) ms"
buffers_before=$(awk '$1 == "Label1" {exit} $1 == "buffer" {n++} END {print n + 0}' trace.txt)
check "the first readings come with the first buffer (buffers before them: $buffers_before)" \
    test "$buffers_before" = 1
check "all four readings before the second buffer" bash -c \
    "awk '\$1 == \"buffer\" {b++} b == 1 && /^Label[1249] / {seen[\$1]} END {exit length(seen) != 4}' trace.txt"
sleep 0.6
last() { awk -v l="$1" '$1 == l {t = $0} END {sub(/^[^ ]+ [^ ]+ /, "", t); print t}' trace.txt; }
check "left frequency $(last Label2)" test "$(last Label2)" = "400.00 Гц"
check "left period $(last Label4)" test "$(last Label4)" = "2500.0 мкс"
check "right frequency $(last Label1)" test "$(last Label1)" = "1000.0 Гц"
check "right period $(last Label9)" test "$(last Label9)" = "1000.0 мкс"
import -window root "$out/meter.png"
import -window root -crop "${fw}x${fh}+${fx}+${fy}" +repage "$out/meter-window.png"

# The calibration panel opens over the right channel and Esc closes it again.
read -r cx cy <<<"$(client_xy "$wid")"
right_panel="137x39+$((cx + 8))+$((cy + 4 + 44))"
import -window root -crop "$right_panel" +repage "$work/right-before.png"
xdotool mousemove $((cx + 193 + 11)) $((cy + 4 + 10 + 11)) click 1
sleep 0.5
import -window root -crop "${fw}x${fh}+${fx}+${fy}" +repage "$out/calibration-panel.png"
import -window root -crop "$right_panel" +repage "$work/right-open.png"
check "calibration panel shown" bash -c \
    "[[ \$(compare -metric AE '$work/right-before.png' '$work/right-open.png' null: 2>&1) != 0 ]]"
xdotool key Escape
sleep 0.5
import -window root -crop "$right_panel" +repage "$work/right-after.png"
check "Esc brings the right channel back" bash -c \
    "[[ \$(compare -metric AE '$work/right-before.png' '$work/right-after.png' null: 2>&1) == 0 ]]"

# F1: the help window stands beside the meter, and the meter keeps the keys.
xdotool key F1
help=$(find_window --name '^Помощь$') || fail "no help window"
sleep 0.5
read -r hx hy _ _ <<<"$(frame "$help")"
check "help window at ($((fx + fw)), $fy), was ($hx, $hy)" test "$hx $hy" = "$((fx + fw)) $fy"
# The window manager may take a moment to act on the meter's request on a busy machine.
meter_active() {
    local _
    for _ in $(seq 30); do
        [[ $(xdotool getactivewindow) == "$wid" ]] && return 0
        sleep 0.1
    done
    return 1
}
check "the meter stays the active window" meter_active
import -window root "$out/meter-and-help.png"

# F2: the trend window stands beside the meter as the help does (on top of it here).
xdotool windowactivate --sync "$wid" key F2
trend=$(find_window --onlyvisible --name '^Тренд$') || fail "no trend window"
sleep 0.5
read -r tx ty _ _ <<<"$(frame "$trend")"
check "trend window at ($((fx + fw)), $fy), was ($tx, $ty)" test "$tx $ty" = "$((fx + fw)) $fy"
import -window root "$out/meter-and-trend.png"
xdotool windowclose "$trend" 2>/dev/null || xdotool windowunmap "$trend"

# A close that cannot save: the error box offers its three choices, and Enter keeps the window.
mv velk.dat velk.dat.kept
mkdir -p velk.dat/in-the-way
xdotool windowactivate --sync "$wid" key --clearmodifiers alt+F4
box=""
for _ in $(seq 100); do
    box=$(xdotool search --onlyvisible --name '^Тимбралон$' | grep -vx "$wid" | head -n 1) && [[ -n $box ]] && break
    sleep 0.05
done
[[ -n $box ]] || fail "no box for the failed close"
sleep 0.5
import -window root "$out/failed-close.png"
xdotool key Return
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Тимбралон$' | grep -qx "$box" || break; sleep 0.05; done
sleep 0.3
check "Enter on the failed close's box keeps the program" kill -0 "$app"
rm -r velk.dat
mv velk.dat.kept velk.dat

# The close box: the program saves its settings and ends.
sleep 0.2
xdotool mousemove $((fx + fw - 1 - 10)) $((fy + ($(extents "$wid" | cut -d, -f3) / 2))) click 1
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app" 2>/dev/null; then fail "the close box did not end the program"; fi
wait "$app" && status=0 || status=$?
check "the program ended normally" test "$status" = 0
check "settings written on close" bash -c "head -c 7 velk.dat | grep -q '^48000'"

# Started at 96000: ">" and a click on the list's arrow drop the list down without a restart.
printf '96000\r\n0\r\n 0.00000000000000E+0000\r\n 1.00000000000000E+0000\r\n' >velk.dat
: >trace.txt
TIMBRALON_TRACE=1 "$program" >trace.txt 2>program.log &
app=$!
pids+=($app)
wid=$(find_window --name '^Тимбралон$') || fail "no window at 96000"
for _ in $(seq 100); do grep -q '^Label1 ' trace.txt && break; sleep 0.05; done
# The meter's recording streams on the server, with their rates (PulseAudio names the native
# protocol module as their driver, PipeWire itself).
streams() { pactl list source-outputs short | awk '$4 == "protocol-native.c" || $4 == "PipeWire" {print $1, $7}'; }
read -r cx cy <<<"$(client_xy "$wid")"
below_list="57x40+$((cx + 184))+$((cy + 4 + 52 + 19))"
before=$(streams)
check "recording at 96000" bash -c "grep -q 96000Hz <<<'$before'"
import -window root -crop "$below_list" +repage "$work/below-closed.png"
xdotool mousemove $((cx + 168 + 7)) $((cy + 4 + 52 + 9)) click 1
sleep 0.3
xdotool mousemove $((cx + 184 + 57 - 6)) $((cy + 4 + 52 + 9)) click 1
sleep 0.5
import -window root -crop "$below_list" +repage "$work/below-open.png"
import -window root -crop "${fw}x$((fh + 40))+${fx}+${fy}" +repage "$out/rate-list-open.png"
check "the list drops down" bash -c \
    "[[ \$(compare -metric AE '$work/below-closed.png' '$work/below-open.png' null: 2>&1) != 0 ]]"
check "opening the list restarts nothing" test "$(streams)" = "$before"

# Picking "192000" restarts once, at that rate, and greys the list: its arrow opens nothing.
xdotool mousemove $((cx + 184 + 20)) $((cy + 4 + 52 + 19 + 1 + 2 * 11 + 5)) click 1
sleep 0.8
after=$(streams)
check "one stream, now at 192000 ($after)" bash -c \
    "[[ \$(wc -l <<<'$after') == 1 ]] && grep -q 192000Hz <<<'$after' && [[ '$after' != '$before' ]]"
xdotool mousemove $((cx + 184 + 57 - 6)) $((cy + 4 + 52 + 9)) click 1
sleep 0.5
import -window root -crop "$below_list" +repage "$work/below-greyed.png"
check "the greyed list does not drop down" bash -c \
    "[[ \$(compare -metric AE '$work/below-closed.png' '$work/below-greyed.png' null: 2>&1) == 0 ]]"

# The window sees F1 while the drop-down, a window of its own, has the keys.
xdotool mousemove $((cx + 168 + 7)) $((cy + 4 + 52 + 9)) click 1
sleep 0.3
xdotool mousemove $((cx + 184 + 57 - 6)) $((cy + 4 + 52 + 9)) click 1
sleep 0.5
import -window root -crop "$below_list" +repage "$work/below-open-again.png"
check "the list drops down again" bash -c \
    "[[ \$(compare -metric AE '$work/below-closed.png' '$work/below-open-again.png' null: 2>&1) != 0 ]]"
xdotool key F1
check "F1 with the list dropped down shows the help" window_shown --onlyvisible --name '^Помощь$'
xdotool key Escape
sleep 0.3

# With the window over the screen's centre, an error box (a letter typed into the list) stands
# above it, belongs to it and is centred on it.
xdotool windowmove "$wid" 515 350
sleep 0.5
read -r cx cy <<<"$(client_xy "$wid")"
xdotool mousemove $((cx + 168 + 7)) $((cy + 4 + 52 + 9)) click 1
sleep 0.3
xdotool mousemove $((cx + 184 + 20)) $((cy + 4 + 52 + 9)) click 1
xdotool key End type x
box=""
for _ in $(seq 100); do
    box=$(xdotool search --onlyvisible --name '^Тимбралон$' | grep -vx "$wid" | head -n 1) && [[ -n $box ]] && break
    sleep 0.05
done
[[ -n $box ]] || fail "no error box"
sleep 0.5
import -window root "$out/error-box.png"
check "the box belongs to the window" bash -c \
    "xprop -id $box WM_TRANSIENT_FOR | grep -qi \"$(printf '0x%x' "$wid")\""
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g')
position() { local i=0 w; for w in $stacking; do [[ $((w)) == $(($1)) ]] && echo $i; i=$((i + 1)); done; }
check "the box stands above the window" test "$(position "$box")" -gt "$(position "$wid")"
read -r mx my mw mh <<<"$(frame "$wid")"
read -r bx by bw bh <<<"$(frame "$box")"
dx=$(((bx + bw / 2) - (mx + mw / 2)))
dy=$(((by + bh / 2) - (my + mh / 2)))
check "the box is centred on the window (off by $dx, $dy)" test $((dx * dx + dy * dy)) -le 25
xdotool key Return
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Тимбралон$' | grep -qx "$box" || break; sleep 0.05; done
read -r fx fy fw fh <<<"$(frame "$wid")"
xdotool mousemove $((fx + fw - 1 - 10)) $((fy + ($(extents "$wid" | cut -d, -f3) / 2))) click 1
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app" 2>/dev/null; then fail "the close box did not end the program at 192000"; fi
check "the rate in use saved" bash -c "head -c 8 velk.dat | grep -q '^192000'"

# At QT_SCALE_FACTOR=2 the screen holds 640 x 400 of the window's pixels: the help window comes up
# whole on the screen. Then a close that cannot save ends the program when the user chooses to
# close without saving (Alt+З, the button's key), and the file is left as it was.
: >trace.txt
QT_SCALE_FACTOR=2 TIMBRALON_TRACE=1 "$program" >trace.txt 2>program.log &
app=$!
pids+=($app)
wid=$(find_window --onlyvisible --name '^Тимбралон$') || fail "no window at scale 2"
for _ in $(seq 100); do grep -q '^shown ' trace.txt && break; sleep 0.05; done
xdotool key --window "$wid" F1
help=$(find_window --onlyvisible --name '^Помощь$') || fail "no help window at scale 2"
sleep 1
read -r hx hy hw hh <<<"$(frame "$help")"
read -r sw sh <<<"$(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')"
check "help window on the screen at scale 2: ($hx, $hy) $hw x $hh" \
    test "$hx" -ge 0 -a "$hy" -ge 0 -a $((hx + hw)) -le "$sw" -a $((hy + hh)) -le "$sh"
read -r mx my mw mh <<<"$(frame "$wid")"
check "the meter on the screen at scale 2: ($mx, $my) $mw x $mh" \
    test "$mx" -ge 0 -a "$my" -ge 0 -a $((mx + mw)) -le "$sw" -a $((my + mh)) -le "$sh"
import -window root "$out/scale-2-help.png"
xdotool windowactivate --sync "$wid" key F2
trend=$(find_window --onlyvisible --name '^Тренд$') || fail "no trend window at scale 2"
sleep 1
read -r tx ty tw th <<<"$(frame "$trend")"
check "trend window on the screen at scale 2: ($tx, $ty) $tw x $th" \
    test "$tx" -ge 0 -a "$ty" -ge 0 -a $((tx + tw)) -le "$sw" -a $((ty + th)) -le "$sh"
import -window root "$out/scale-2-trend.png"
mv velk.dat velk.dat.kept
mkdir -p velk.dat/in-the-way
xdotool windowactivate --sync "$wid" key --clearmodifiers alt+F4
box=""
for _ in $(seq 100); do
    box=$(xdotool search --onlyvisible --name '^Тимбралон$' | grep -vx "$wid" | head -n 1) && [[ -n $box ]] && break
    sleep 0.05
done
[[ -n $box ]] || fail "no box for the failed close at scale 2"
# The key goes to the box once it has the keys; on a busy machine the box may get them late.
xdotool windowactivate --sync "$box" 2>/dev/null || true
sleep 0.5
xdotool key --clearmodifiers alt+Cyrillic_ze
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app" 2>/dev/null; then
    # The key's Cyrillic letter is mapped by xdotool for the moment of the press, which a busy
    # X server may miss: the button itself, the middle one of the box's bottom row, is clicked.
    import -window root "$out/failed-close-scale-2.png"
    read -r bx by bw bh <<<"$(frame "$box")"
    xdotool mousemove $((bx + bw / 2)) $((by + bh - 50)) click 1
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
fi
if kill -0 "$app" 2>/dev/null; then fail "closing without saving did not end the program"; fi
wait "$app" && status=0 || status=$?
check "closed without saving, status $status" test "$status" = 0
check "the folder in the file's place left alone" test -d velk.dat/in-the-way
echo "screenshots in $out"
