#!/usr/bin/env bash
# timbralon-measure --live against the private sound server and its test tone (400 Hz left,
# 1000 Hz right): readings, block count, timestamps, every line from a new stream's first at each
# rate, and a clean stop that still saves, by Ctrl-C, SIGTERM, SIGHUP and a closed output pipe;
# the server's sources and --device; a run without a server, with a rate the server refuses, and
# one whose server is killed (the server is started again afterwards).
#
#   live_measure_test.sh PATH_TO_TIMBRALON_MEASURE [ROW...]   (PULSE_SERVER names the server)
#
# Rows: blocks, timestamps, first-line-48000, first-line-96000, first-line-192000, interrupt,
# closed-pipe, calibrate-once, devices, no-server, refused-rates, save-first, server-lost,
# lost-input, named-source-stays, source-format, high-tones, quanta (TIMBRALON_SOUND_DIR names the
# server's folder for tests/sound_server.sh, TIMBRALON_KILL_RECORDINGS its tool for killing a
# stream, TIMBRALON_QUANTA the quanta tried); all of them when none is named.
set -uo pipefail
measure=$1
# shellcheck source=SCRIPTDIR/background_run.sh
. "$(dirname "$0")/background_run.sh"
shift
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] ||
    rows=(blocks timestamps first-line-48000 first-line-96000 first-line-192000 interrupt
        closed-pipe calibrate-once devices no-server refused-rates save-first server-lost
        lost-input named-source-stays source-format high-tones quanta)
sound_server=$(dirname "$0")/../sound_server.sh
expected=$'2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

[[ ${PULSE_SERVER:-} == unix:* ]] || { echo "PULSE_SERVER must name the private server"; exit 1; }

# Eight blocks at the default rate, every one the tone's reading.
row_blocks() {
    timeout 30 "$measure" --live --blocks 8 >"$work/out" 2>"$work/err"
    local status=$?
    local lines
    lines=$(wc -l <"$work/out")
    if [[ $status -eq 0 && $lines -eq 8 && $(grep -cxF "$expected" "$work/out") -eq 8 ]]; then
        pass "--live --blocks 8 at 48000"
    else
        fail "--live --blocks 8: status $status, $lines lines"; cat "$work/out" "$work/err"
    fi
}

# Timestamps in front of the readings, at another rate.
row_timestamps() {
    timeout 30 "$measure" --live --rate 96000 --blocks 4 --timestamps >"$work/out" 2>"$work/err"
    local status=$?
    local pattern=$'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\t2500\\.0 мкс\t400\\.00 Гц\t'
    if [[ $status -eq 0 && $(grep -cE "$pattern" "$work/out") -eq 4 ]]; then
        pass "--timestamps at 96000"
    else
        fail "--timestamps at 96000: status $status"; cat "$work/out" "$work/err"
    fi
}

# A new stream at RATE: the first line is already the tone's reading, whatever the server does
# while the stream starts (one that resamples from another rate begins with silence and ringing).
row_first_line() {
    local rate=$1
    timeout 30 "$measure" --live --rate "$rate" --blocks 2 >"$work/out" 2>"$work/err"
    local status=$?
    if [[ $status -eq 0 && $(grep -cxF "$expected" "$work/out") -eq 2 ]]; then
        pass "every line from the first at $rate"
    else
        fail "first lines at $rate: status $status"; cat "$work/out" "$work/err"
    fi
}

# A stop signal ends the run cleanly, and --save writes the settings of the run.
row_interrupt() {
    local signal status saved pid
    for signal in INT TERM HUP; do
        rm -f "$work/velk.dat"
        start_background "$work/out" "$work/err" \
            "$measure" --live --sensitivity 35 --save "$work/velk.dat"
        pid=$background_pid
        await_lines "$work/out" 2
        kill -"$signal" "$pid"
        await_end "$pid"
        saved=$(od -An -c "$work/velk.dat" 2>/dev/null | tr -s ' ')
        if [[ $status -eq 0 && $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000
35' ]]; then
            pass "SIG$signal stops cleanly and saves"
        else
            fail "SIG$signal: status $status, saved: $saved"; cat "$work/err"
        fi
    done
}

# A reader that goes away ends the run as a closed pipe ends a filter (status 141), after the
# save.
row_closed_pipe() {
    rm -f "$work/velk.dat"
    timeout 30 "$measure" --live --sensitivity 35 --save "$work/velk.dat" 2>"$work/err" |
        head -n 1 >"$work/out"
    local status=${PIPESTATUS[0]}
    if [[ $status -eq 141 && $(wc -l <"$work/out") -eq 1 &&
          $(head -c 9 "$work/velk.dat" 2>/dev/null) == $'48000
35' ]]; then
        pass "closed pipe stops, saves and says so"
    else
        fail "closed pipe: status $status"; cat "$work/err"
    fi
}

# --calibrate takes the first block only: calibrated to 800 Hz on the 400 Hz tone (factor 0.5),
# the meter reads 1000 Hz once the tone moves to 500 Hz, and saves the first block's factor. A
# meter that calibrated again later would read 800 Hz on the new tone as well.
row_calibrate_once() {
    rm -f "$work/velk.dat"
    start_background "$work/out" "$work/err" \
        "$measure" --live --calibrate 800 --save "$work/velk.dat"
    local pid=$background_pid status moved=$'1000.0 мкс\t1000.0 Гц\t500.00 мкс\t2000.0 Гц'
    await_lines "$work/out" 2
    bash "$sound_server" tone 500 1000
    for _ in $(seq 150); do
        [[ $(grep -cxF "$moved" "$work/out") -ge 2 ]] && break
        sleep 0.1
    done
    kill -INT "$pid"
    await_end "$pid"
    bash "$sound_server" tone 400 1000
    # The rows that follow expect the usual tone from their first block.
    for _ in $(seq 20); do
        [[ $(timeout 10 "$measure" --live --blocks 2 2>/dev/null | tail -n 1) == "$expected" ]] &&
            break
    done
    if [[ $status -eq 0 && $(grep -cxF "$moved" "$work/out") -ge 2 &&
          $(sed -n 4p "$work/velk.dat" 2>/dev/null) == $' 5.00000000000000E-0001\r' ]]; then
        pass "--calibrate on the first block only"
    else
        fail "--calibrate: status $status"; cat "$work/out" "$work/err" "$work/velk.dat"
    fi
}

# --list-devices marks the server's default source, which --device then records by name; a
# name the server lacks is a usage-like error that saves nothing.
row_devices() {
    timeout 10 "$measure" --list-devices >"$work/out" 2>"$work/err"
    local status=$? default
    default=$(timeout 5 pactl get-default-source 2>/dev/null)
    if [[ $status -eq 0 && -n $default && $(grep -cxF "* $default"$'\t'"$(
        timeout 5 pactl list sources | sed -n "/Name: $default\$/,/Description:/s/.*Description: //p")" \
        "$work/out") -eq 1 && $(grep -c '^\* ' "$work/out") -eq 1 ]]; then
        pass "--list-devices marks $default"
    else
        fail "--list-devices: status $status, default '$default'"; cat "$work/out" "$work/err"
    fi
    timeout 30 "$measure" --live --device "$default" --rate 96000 --blocks 2 >"$work/out" \
        2>"$work/err"
    status=$?
    if [[ $status -eq 0 && $(grep -cxF "$expected" "$work/out") -eq 2 ]]; then
        pass "--device $default"
    else
        fail "--device $default: status $status"; cat "$work/out" "$work/err"
    fi
    rm -f "$work/velk.dat"
    timeout 10 "$measure" --live --device no.such.source --blocks 1 --save "$work/velk.dat" \
        >"$work/out" 2>"$work/err"
    status=$?
    if [[ $status -eq 2 && ! -e $work/velk.dat ]] &&
        grep -qF "no source named 'no.such.source'" "$work/err"; then
        pass "--device with an unknown name"
    else
        fail "--device no.such.source: status $status"; cat "$work/out" "$work/err"
    fi
    # A source whose description holds a terminal's escapes (a colour, a window title, DEL, a C1
    # control) is listed with them escaped, as every message shows such bytes.
    local evil module
    evil=$'a\e[31mb\e]0;title\ac\x7fd\xc2\x85e'
    module=$(timeout 10 pactl load-module module-null-sink sink_name=timbralon_evil \
        "sink_properties=device.description='$evil'")
    timeout 10 "$measure" --list-devices >"$work/out" 2>"$work/err"
    status=$?
    [[ -n $module ]] && timeout 10 pactl unload-module "$module"
    if [[ $status -eq 0 ]] && grep -qF 'a\x1b[31mb\x1b]0;title\x07c\x7fd\xc2\x85e' "$work/out" &&
        ! grep -q $'[\e\a\x7f]' "$work/out"; then
        pass "--list-devices escapes a description"
    else
        fail "--list-devices with escapes: status $status, module '$module'"; cat -v "$work/out"
    fi
    # A list that cannot be written is a run error that says what failed.
    timeout 10 "$measure" --list-devices >/dev/full 2>"$work/err"
    status=$?
    if [[ $status -eq 1 ]] &&
        grep -qxF "timbralon-measure: cannot write the list of sources: No space left on device." \
            "$work/err"; then
        pass "--list-devices to a full disk"
    else
        fail "--list-devices to a full disk: status $status"; cat "$work/err"
    fi
    # A name with a terminal's escape in it is shown escaped, as every quoted value is.
    timeout 10 "$measure" --live --device $'no.such\e[31msource' --blocks 1 >"$work/out" \
        2>"$work/err"
    status=$?
    if [[ $status -eq 2 ]] && grep -qF "no source named 'no.such\x1b[31msource'" "$work/err" &&
        ! grep -q $'\e' "$work/err"; then
        pass "--device with an escape in its name"
    else
        fail "--device with an escape: status $status"; cat -v "$work/err"
    fi
}

# Runs that end by themselves with status 1 and a message after the save: no server at all, a
# rate the server refuses.
expect_run_error() {
    local what=$1 message=$2
    shift 2
    rm -f "$work/velk.dat"
    timeout 10 "$@" --save "$work/velk.dat" >"$work/out" 2>"$work/err"
    local status=$?
    if [[ $status -eq 1 && -s $work/velk.dat ]] && grep -qF "$message" "$work/err"; then
        pass "$what"
    else
        fail "$what: status $status"; cat "$work/out" "$work/err"
    fi
}

# Without a server the meter falls back to ALSA, here given a configuration without a device
# (tests/cli/live_alsa_test.sh has the runs that find one).
row_no_server() {
    : >"$work/no-devices.conf"
    local no_server="timbralon-measure: cannot reach the sound server"
    PULSE_SERVER=unix:$work/no-server ALSA_CONFIG_PATH=$work/no-devices.conf expect_run_error \
        "no server" "$no_server" "$measure" --live --blocks 1
    # A rate that no server takes is no server's refusal when there is no server.
    PULSE_SERVER=unix:$work/no-server ALSA_CONFIG_PATH=$work/no-devices.conf expect_run_error \
        "no server, --rate 0" "$no_server" "$measure" --live --rate 0 --blocks 1
    if grep -qF "refused" "$work/err"; then
        fail "no server, --rate 0: a refusal named"; cat "$work/err"
    fi
    PULSE_SERVER=unix:$work/no-server ALSA_CONFIG_PATH=$work/no-devices.conf timeout 10 \
        "$measure" --list-devices >/dev/null 2>"$work/err"
    local status=$?
    if [[ $status -eq 1 ]] && grep -qF "$no_server" "$work/err"; then
        pass "--list-devices without a server"
    else
        fail "--list-devices without a server: status $status"; cat "$work/err"
    fi
}

# A save that cannot be made is said before the run starts, not after a long run: no line, no
# stream, status 1.
row_save_first() {
    timeout 10 "$measure" --live --calibrate 400 --save "$work/no-folder/velk.dat" \
        >"$work/out" 2>"$work/err"
    local status=$?
    if [[ $status -eq 1 && ! -s $work/out ]] &&
        grep -qxF "timbralon-measure: $work/no-folder/velk.dat: File not found." "$work/err"; then
        pass "an unwritable --save ends the run before it starts"
    else
        fail "unwritable --save: status $status"; cat "$work/out" "$work/err"
    fi
}

row_refused_rates() {
    local rate
    for rate in 0 1 3999 768000; do
        expect_run_error "--rate $rate refused" "refused recording at $rate Hz" \
            "$measure" --live --rate "$rate" --blocks 1
    done
}

# The server dies under a running meter: every line it printed is a whole reading, it ends with
# status 1 within 5 s and saves; then the server is started again for the rows that follow.
row_server_lost() {
    rm -f "$work/velk.dat"
    start_background "$work/out" "$work/err" "$measure" --live --save "$work/velk.dat"
    local pid=$background_pid status lines
    await_lines "$work/out" 2
    bash "$sound_server" kill
    local killed=$SECONDS
    timeout 10 tail --pid="$pid" -f /dev/null
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    lines=$(wc -l <"$work/out")
    if [[ $status -eq 1 && $lines -ge 2 && $(grep -cxF "$expected" "$work/out") -eq $lines &&
          $((SECONDS - killed)) -le 5 && -s $work/velk.dat ]] &&
        grep -qF "the sound server went away" "$work/err"; then
        pass "a lost server ends the run after $lines lines"
    else
        fail "lost server: status $status, $lines lines"; cat "$work/out" "$work/err"
    fi
    bash "$sound_server" start >/dev/null
}

# Waits up to about 10 s until a new stream reads the test tone again, so that the rows that
# follow find it after a row changed the tone or the source.
wait_for_tone() {
    for _ in $(seq 50); do
        [[ $(timeout 10 "$measure" --live --blocks 1 2>/dev/null) == "$expected" ]] && break
        sleep 0.2
    done
}

# The input goes away under a running meter while the server stays, in each way a user meets:
# the run ends with status 1 within 5 s and a message that says so, after whole readings only,
# and saves. A source named by --device or PULSE_SOURCE is never swapped for another.
lost_input_case() {
    local what=$1 action=$2 message=$3
    shift 3
    rm -f "$work/velk.dat"
    start_background "$work/out" "$work/err" env "$@" --save "$work/velk.dat"
    local pid=$background_pid status lines
    await_lines "$work/out" 2
    # A stream the server is still setting up may not be listed yet: tried again for a second.
    local tries
    for tries in $(seq 10); do
        # shellcheck disable=SC2086
        bash "$sound_server" $action && break
        sleep 0.1
    done
    local ended=$SECONDS
    timeout 10 tail --pid="$pid" -f /dev/null
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    lines=$(wc -l <"$work/out")
    if [[ $status -eq 1 && $lines -ge 2 && $(grep -cxF "$expected" "$work/out") -eq $lines &&
          $((SECONDS - ended)) -le 5 && -s $work/velk.dat ]] && grep -qF "$message" "$work/err"; then
        pass "$what ends the run after $lines lines"
    else
        fail "$what: status $status, $lines lines, '$action' tried $tries times"
        cat "$work/out" "$work/err"
    fi
}

row_lost_input() {
    local default
    default=$(timeout 5 pactl get-default-source 2>/dev/null)
    # PulseAudio's kill-source-output; PipeWire's pulse server sometimes answers a kill and
    # leaves the stream running (2 of about 8 runs), so there its node is destroyed instead.
    if [[ $(cat "$TIMBRALON_SOUND_DIR/kind") == pulseaudio ]]; then
        lost_input_case "a killed stream" "kill-recording timbralon-measure" \
            "the recording ended: its source went away, or the sound server ended it" \
            "$measure" --live
    fi
    lost_input_case "--device's source unloaded" "source off" \
        "the source '$default' went away, or the sound server ended its recording" \
        "$measure" --live --device "$default"
    bash "$sound_server" source on
    lost_input_case "PULSE_SOURCE's source unloaded" "source off" \
        "the source '$default' went away" PULSE_SOURCE="$default" "$measure" --live
    bash "$sound_server" source on
    if [[ $(cat "$TIMBRALON_SOUND_DIR/kind") == pipewire ]]; then
        # The sink that came back and its player take a moment to bring the tone.
        wait_for_tone
        lost_input_case "a destroyed node" "destroy-node timbralon-measure" \
            "the recording ended" "$measure" --live
    fi
    wait_for_tone
    PULSE_SOURCE=no.such.source expect_run_error "PULSE_SOURCE naming no source" \
        "the sound server has no source named 'no.such.source'" "$measure" --live --blocks 1
}

# The index of the source that the recording stream of timbralon-measure records from.
recording_source() {
    timeout 5 pactl list source-outputs | awk '
        /^Source Output #/ { source = "" }
        /^[ \t]*Source: / { source = $2 }
        /application.name = "timbralon-measure"/ { print source }'
}

# A new default source does not move a stream whose source the user named; the server's choice
# is followed only where the user named none.
row_named_source_stays() {
    local default default_index other form
    default=$(timeout 5 pactl get-default-source 2>/dev/null)
    default_index=$(timeout 5 pactl list short sources | awk -v n="$default" '$2 == n { print $1 }')
    other=$(timeout 5 pactl load-module module-null-sink sink_name=other channels=2)
    for _ in $(seq 50); do
        timeout 5 pactl set-default-source other.monitor 2>/dev/null && break
        sleep 0.1
    done
    for form in --device PULSE_SOURCE; do
        if [[ $form == --device ]]; then
            start_background "$work/out" "$work/err" "$measure" --live --device "$default"
        else
            start_background "$work/out" "$work/err" env PULSE_SOURCE="$default" "$measure" --live
        fi
        local pid=$background_pid source= status
        await_lines "$work/out" 1
        # The server moves a stream that follows the default within a moment of the change.
        timeout 5 pactl set-default-source "$default"
        timeout 5 pactl set-default-source other.monitor
        sleep 1
        source=$(recording_source)
        kill -INT "$pid"
        await_end "$pid"
        if [[ -n $source && $source == "$default_index" ]]; then
            pass "a source named by $form stays after the default changes"
        else
            fail "named by $form: recorded from source '$source', not $default_index"
            cat "$work/err"
        fi
    done
    timeout 5 pactl set-default-source "$default"
    timeout 5 pactl unload-module "$other"
}

# What the server does to the source is said once on standard error: a source at another rate
# is resampled (from a lower rate, the band above its half is lost), a mono source reads the same
# on both channels. The readings are what they are.
row_source_format() {
    local kind source_rate rate notice mono
    kind=$(cat "$TIMBRALON_SOUND_DIR/kind")
    source_rate=192000
    [[ $kind == pipewire ]] && source_rate=48000
    for rate in 48000 96000 192000; do
        notice="the sound server records at $source_rate Hz and resamples to $rate Hz"
        [[ $source_rate -lt $rate ]] && notice+=": tones above $((source_rate / 2)) Hz are lost"
        timeout 30 "$measure" --live --rate "$rate" --blocks 2 >"$work/out" 2>"$work/err"
        local status=$?
        if [[ $rate -eq $source_rate ]]; then
            if [[ $status -eq 0 && ! -s $work/err ]]; then
                pass "no notice at the source's own rate $rate"
            else
                fail "at the source's rate $rate: status $status"; cat "$work/err"
            fi
        elif [[ $status -eq 0 && $(grep -cxF "timbralon-measure: $notice" "$work/err") -eq 1 ]]; then
            pass "resampled to $rate said once"
        else
            fail "resampled to $rate: status $status"; cat "$work/err"
        fi
    done
    mono=$(timeout 5 pactl load-module module-null-sink sink_name=mono channels=1 \
        channel_map=mono)
    for _ in $(seq 50); do
        timeout 5 pactl list short sources | grep -q $'\tmono.monitor\t' && break
        sleep 0.1
    done
    timeout 30 "$measure" --live --device mono.monitor --rate "$source_rate" --blocks 1 \
        >"$work/out" 2>"$work/err"
    status=$?
    if [[ $status -eq 0 ]] && grep -qxF \
        "timbralon-measure: 'mono.monitor' is a mono device: both channels read the same signal" \
        "$work/err"
    then
        pass "a mono source is said"
    else
        fail "mono source: status $status"; cat "$work/err"
    fi
    timeout 5 pactl unload-module "$mono"
}

# Tones above 24 kHz at 96000 and 192000, read within the crossing count's resolution (0.05 %).
# PulseAudio's test source records at 192000 Hz, and the test tone is made at the sink's rate.
# PipeWire's graph runs at 48000 Hz; allowed to run at 192000 Hz too, it switches for the meter's
# stream when idle, so the meter records a tone played at 192000 Hz unresampled.
row_high_tones() {
    local rate status
    if [[ $(cat "$TIMBRALON_SOUND_DIR/kind") == pipewire ]]; then
        bash "$sound_server" tone 0 0
        bash "$sound_server" rates 48000 96000 192000
        sleep 1
        timeout 60 "$measure" --live --rate 192000 --blocks 48 --format csv >"$work/out" \
            2>"$work/err" &
        local meter=$!
        sleep 1.5
        bash "$sound_server" tone 30000 23000 192000
        wait "$meter"
        status=$?
        if [[ $status -eq 0 ]] && ! grep -q resamples "$work/err" &&
            tail -n 3 "$work/out" | awk -F, '($2 - 30000) ^ 2 >= 15 ^ 2 ||
                ($4 - 23000) ^ 2 >= 12 ^ 2 { bad = 1 } END { exit bad || NR != 3 }'; then
            pass "the graph switches to 192000 for the meter: 30000 Hz and 23000 Hz read"
        else
            fail "high tones on a graph allowed 192000: status $status"; tail -n 5 "$work/out"
            cat "$work/err"
        fi
        bash "$sound_server" tone 0 0
        bash "$sound_server" rates 48000
        bash "$sound_server" tone 400 1000
        wait_for_tone
        return
    fi
    bash "$sound_server" tone 30000 23000
    for rate in 96000 192000; do
        for _ in $(seq 20); do
            timeout 30 "$measure" --live --rate "$rate" --blocks 2 --format csv >"$work/out" \
                2>"$work/err"
            status=$?
            awk -F, 'NR == 3 && ($2 - 30000) ^ 2 < 15 ^ 2 && ($4 - 23000) ^ 2 < 12 ^ 2 { ok = 1 }
                END { exit !ok }' "$work/out" && break
            sleep 0.2
        done
        if [[ $status -eq 0 ]] && awk -F, 'NR > 1 && (($2 - 30000) ^ 2 >= 15 ^ 2 ||
                ($4 - 23000) ^ 2 >= 12 ^ 2) { bad = 1 } END { exit bad }' "$work/out"; then
            pass "30000 Hz and 23000 Hz at $rate"
        else
            fail "high tones at $rate: status $status"; cat "$work/out" "$work/err"
        fi
    done
    bash "$sound_server" tone 400 1000
    wait_for_tone
}

# PipeWire at the quanta users force (clock.force-quantum), at every rate, from a new stream's
# first line: every line reads the tone, or, where the resampled stream's cycle is over the
# server's limit (quantum x rate / 48000 above 8192 frames), the run says the stream is short
# and ends with status 1 without a line.
row_quanta() {
    if [[ $(cat "$TIMBRALON_SOUND_DIR/kind") != pipewire ]]; then
        pass "quanta: PulseAudio has none to force"
        return
    fi
    local quantum rate status
    for quantum in ${TIMBRALON_QUANTA:-64 256 1024 2048 4096 8192}; do
        bash "$sound_server" quantum "$quantum"
        for rate in 48000 96000 192000; do
            timeout 30 "$measure" --live --rate "$rate" --blocks 2 >"$work/out" 2>"$work/err"
            status=$?
            local short=false
            if [[ $status -eq 1 ]] &&
                grep -q "^timbralon-measure: the sound server brings only [0-9]* % of the frames at $rate Hz" "$work/err"; then
                short=true
            fi
            if ((quantum * rate / 48000 > 8192)); then
                if $short && [[ ! -s $work/out ]]; then
                    pass "quantum $quantum at $rate: the short stream is said"
                else
                    fail "quantum $quantum at $rate: status $status"; cat "$work/out" "$work/err"
                fi
            elif ((quantum < 256)) && $short && [[ $(grep -cvxF "$expected" "$work/out") -eq 0 ]]; then
                # A graph this fast on a busy machine can miss so many cycles that the stream
                # turns short: said, with no line but the tone's before it, is an honest answer
                # too.
                pass "quantum $quantum at $rate: the short stream is said"
            elif [[ $status -eq 0 && $(grep -cxF "$expected" "$work/out") -eq 2 ]]; then
                pass "quantum $quantum at $rate: every line from the first"
            else
                fail "quantum $quantum at $rate: status $status"; cat "$work/out" "$work/err"
            fi
        done
    done
    bash "$sound_server" quantum 0
}

for row in "${rows[@]}"; do
    case $row in
    blocks) row_blocks ;;
    timestamps) row_timestamps ;;
    first-line-*) row_first_line "${row#first-line-}" ;;
    interrupt) row_interrupt ;;
    closed-pipe) row_closed_pipe ;;
    calibrate-once) row_calibrate_once ;;
    devices) row_devices ;;
    no-server) row_no_server ;;
    refused-rates) row_refused_rates ;;
    save-first) row_save_first ;;
    server-lost) row_server_lost ;;
    lost-input) row_lost_input ;;
    named-source-stays) row_named_source_stays ;;
    source-format) row_source_format ;;
    high-tones) row_high_tones ;;
    quanta) row_quanta ;;
    *) fail "unknown row $row" ;;
    esac
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
