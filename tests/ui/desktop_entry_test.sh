#!/usr/bin/env bash
# The installed program started as its desktop entry starts it, under a virtual X server with
# openbox against the private sound server: one row per way a user starts it, each in a home
# folder of its own.
#
#   desktop_entry_test.sh BUILD_DIR SOUND_SERVER_SCRIPT OUTPUT_DIR
#
# BUILD_DIR is installed into a scratch prefix first (with $CMAKE, default cmake); the program,
# its help page and its desktop entry are then taken from there. Uses the server named by
# PULSE_SERVER when it answers, else starts one for the run.
set -euo pipefail

build=$(realpath "$1")
sound_server=$(realpath "$2")
out=$3
here=$(dirname "$(realpath "$0")")
mkdir -p "$out"
rm -f "$out"/*.png
work=$(mktemp -d -t timbralon-desktop-entry.XXXXXX)
pids=()
started_server=0
app=

cleanup() {
    local pid
    for pid in $app "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $app "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [[ $started_server == 1 ]]; then
        "$sound_server" stop || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

row=
fail() {
    echo "FAIL: $row: $*" >&2
    [[ -n ${DISPLAY:-} ]] && import -window root "$out/failure.png" 2>/dev/null || true
    exit 1
}
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $row: $what"; else fail "$what"; fi
}

if ! "$sound_server" status 2>/dev/null; then
    export TIMBRALON_SOUND_DIR=$work/sound
    eval "export $("$sound_server" start | tail -n 1)"
    started_server=1
fi

stage=$work/stage
"${CMAKE:-cmake}" --install "$build" --prefix "$stage" >/dev/null
entry=$stage/share/applications/org.timbralon.Timbralon.desktop
installed_help=$stage/share/timbralon/help/velk.htm
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ $exec_line != *%* ]] || { row="desktop entry"; fail "Exec has field codes: $exec_line"; }
read -r -a desktop_command <<<"$exec_line"

source "$here/virtual_display.sh"
source "$here/window_probe.sh"
start_virtual_display "$work"

# The settings file that `make run` writes, and that a first start from the menu makes.
default_settings=$here/../../data/default-velk.dat

# Starts COMMAND... in FOLDER with HOME set to HOME_DIR and the rest of the environment as the
# session gives it; sets `app` and `trace`.
start_meter() {
    local folder=$1 home_dir=$2
    shift 2
    trace=$work/$row_id.trace
    (cd "$folder" && exec env HOME="$home_dir" PATH="$stage/bin:$PATH" TIMBRALON_TRACE=1 "$@") \
        >"$trace" 2>"$work/$row_id.log" &
    app=$!
}

# Waits for the meter's window to be shown; sets `wid`.
await_window() {
    wait_for_trace "$trace" '^shown ' || fail "the window was not shown"
    wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^Тимбралон$' | head -n 1) ||
        fail "no window"
}

holds_default_settings() { cmp -s "$1" "$default_settings"; }

# The windows titled as the meter: the meter and, after a failed start, its error box.
meter_windows() { xdotool search --onlyvisible --name '^Тимбралон$' 2>/dev/null | wc -l; }

readings_of_the_tone() {
    wait_for_trace "$trace" '^Label1 ' && sleep 0.6 &&
        [[ $(trace_last "$trace" Label2) == "400.00 Гц" && $(trace_last "$trace" Label1) == "1000.0 Гц" ]]
}

help_page_shown() {
    xdotool key --window "$wid" F1
    timeout 10 xdotool search --sync --onlyvisible --name '^Помощь$' >/dev/null &&
        wait_for_trace "$trace" '^help ' && grep -qxF "help $1" "$trace"
}

# Alt+F4 asks the window to close, as the close box does; the program then saves and ends.
close_meter() {
    xdotool windowactivate --sync "$wid" key --clearmodifiers alt+F4
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
    local status=0
    wait "$app" || status=$?
    app=
    [[ $status == 0 ]]
}

# Lists what is left in a home folder outside the configuration and cache folders.
left_in_home() { find "$1" -mindepth 1 -maxdepth 1 ! -name .config ! -name .cache -printf '%f\n'; }

# A first start from the menu: the working folder is the empty home folder.
row="menu start, first time"
row_id=first
home=$work/home-first
mkdir -p "$home"
start_meter "$home" "$home" env -u XDG_CONFIG_HOME "${desktop_command[@]}"
await_window
check "one window, no error box" test "$(meter_windows)" = 1
check "readings at once" readings_of_the_tone
check "outer frame at (463, 0)" test "$(window_frame "$wid" | cut -d' ' -f1-2)" = "463 0"
check "settings folder made with mode 700" test "$(stat -c %a "$home/.config/timbralon")" = 700
check "default settings written" holds_default_settings "$home/.config/timbralon/velk.dat"
check "help page from the install tree" help_page_shown "$installed_help"
import -window root "$out/menu-start.png"
check "closes normally" close_meter
check "settings saved in the settings folder" holds_default_settings "$home/.config/timbralon/velk.dat"
check "nothing left in the home folder: '$(left_in_home "$home")'" test -z "$(left_in_home "$home")"

# XDG_CONFIG_HOME elsewhere, holding the settings of an earlier start at 96000.
row="menu start, XDG_CONFIG_HOME set, settings kept"
row_id=kept
home=$work/home-kept
config=$work/config-kept
mkdir -p "$home" "$config/timbralon"
printf '96000\r\n35\r\n 1.00000000000000E+0003\r\n 1.00000000000000E+0000\r\n' >"$config/timbralon/velk.dat"
start_meter "$home" "$home" env XDG_CONFIG_HOME="$config" "${desktop_command[@]}"
await_window
check "one window, no error box" test "$(meter_windows)" = 1
check "readings at once" readings_of_the_tone
check "closes normally" close_meter
check "the stored rate and slider kept" test "$(head -n 2 "$config/timbralon/velk.dat" | tr -d '\r' | paste -sd' ')" = "96000 35"
check "no settings folder under the home folder" test ! -e "$home/.config"
check "nothing left in the home folder" test -z "$(left_in_home "$home")"

# A shell start in a folder without settings behaves as before: the error box, no readings, and
# the settings written into that folder at close.
row="shell start, no velk.dat"
row_id=shell
home=$work/home-shell
folder=$work/measurements
mkdir -p "$home" "$folder"
start_meter "$folder" "$home" timbralon
timeout 10 xdotool search --sync --onlyvisible --name '^Тимбралон$' >/dev/null || fail "no window"
check "an error box before the window" bash -c "! grep -q '^shown' '$trace'"
import -window root "$out/shell-start-error.png"
xdotool key Return
await_window
sleep 0.5
check "no readings" bash -c "! grep -q '^Label' '$trace'"
check "help page from the install tree" help_page_shown "$installed_help"
check "closes normally" close_meter
check "settings written into the start folder" test -f "$folder/velk.dat"
check "no settings folder made" test ! -e "$home/.config/timbralon"
echo "screenshots in $out"
