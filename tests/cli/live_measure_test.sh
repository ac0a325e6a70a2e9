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
# closed-pipe, devices, no-server, refused-rates, server-lost, lost-input, named-source-stays
# (TIMBRALON_SOUND_DIR names the server's folder for tests/sound_server.sh, and
# TIMBRALON_KILL_RECORDINGS its tool for killing a stream); all of them when none is named.
set -uo pipefail
measure=$1
shift
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] ||
    rows=(blocks timestamps first-line-48000 first-line-96000 first-line-192000 interrupt
        closed-pipe devices no-server refused-rates server-lost lost-input named-source-stays)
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
        "$measure" --live --sensitivity 35 --save "$work/velk.dat" >"$work/out" 2>"$work/err" &
        pid=$!
        for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge 2 ]] && break; sleep 0.1; done
        kill -"$signal" "$pid"
        timeout 10 tail --pid="$pid" -f /dev/null
        wait "$pid"
        status=$?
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
    PULSE_SERVER=unix:$work/no-server ALSA_CONFIG_PATH=$work/no-devices.conf expect_run_error \
        "no server" "cannot reach the sound server" "$measure" --live --blocks 1
    PULSE_SERVER=unix:$work/no-server ALSA_CONFIG_PATH=$work/no-devices.conf timeout 10 \
        "$measure" --list-devices >/dev/null 2>"$work/err"
    local status=$?
    if [[ $status -eq 1 ]] && grep -qF "cannot reach the sound server" "$work/err"; then
        pass "--list-devices without a server"
    else
        fail "--list-devices without a server: status $status"; cat "$work/err"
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
    "$measure" --live --save "$work/velk.dat" >"$work/out" 2>"$work/err" &
    local pid=$! status lines
    for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge 2 ]] && break; sleep 0.1; done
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

# The input goes away under a running meter while the server stays, in each way a user meets:
# the run ends with status 1 within 5 s and a message that says so, after whole readings only,
# and saves. A source named by --device or PULSE_SOURCE is never swapped for another.
lost_input_case() {
    local what=$1 action=$2 message=$3
    shift 3
    rm -f "$work/velk.dat"
    env "$@" --save "$work/velk.dat" >"$work/out" 2>"$work/err" &
    local pid=$! status lines
    for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge 2 ]] && break; sleep 0.1; done
    # shellcheck disable=SC2086
    bash "$sound_server" $action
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
        fail "$what: status $status, $lines lines"; cat "$work/out" "$work/err"
    fi
}

row_lost_input() {
    local default
    default=$(timeout 5 pactl get-default-source 2>/dev/null)
    lost_input_case "a killed stream" "kill-recording timbralon-measure" \
        "the recording ended: its source went away, or the sound server ended it" \
        "$measure" --live
    lost_input_case "--device's source unloaded" "source off" \
        "the source '$default' went away, or the sound server ended its recording" \
        "$measure" --live --device "$default"
    bash "$sound_server" source on
    lost_input_case "PULSE_SOURCE's source unloaded" "source off" \
        "the source '$default' went away" PULSE_SOURCE="$default" "$measure" --live
    bash "$sound_server" source on
    if [[ $(cat "$TIMBRALON_SOUND_DIR/kind") == pipewire ]]; then
        lost_input_case "a destroyed node" "destroy-node timbralon-measure" \
            "the recording ended" "$measure" --live
    fi
    # Back to the tone before the rows that follow.
    for _ in $(seq 50); do
        [[ $(timeout 10 "$measure" --live --blocks 1 2>/dev/null) == "$expected" ]] && break
        sleep 0.2
    done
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
            "$measure" --live --device "$default" >"$work/out" 2>"$work/err" &
        else
            PULSE_SOURCE=$default "$measure" --live >"$work/out" 2>"$work/err" &
        fi
        local pid=$! source=
        for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge 1 ]] && break; sleep 0.1; done
        # The server moves a stream that follows the default within a moment of the change.
        timeout 5 pactl set-default-source "$default"
        timeout 5 pactl set-default-source other.monitor
        sleep 1
        source=$(recording_source)
        kill -INT "$pid"
        wait "$pid"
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

for row in "${rows[@]}"; do
    case $row in
    blocks) row_blocks ;;
    timestamps) row_timestamps ;;
    first-line-*) row_first_line "${row#first-line-}" ;;
    interrupt) row_interrupt ;;
    closed-pipe) row_closed_pipe ;;
    devices) row_devices ;;
    no-server) row_no_server ;;
    refused-rates) row_refused_rates ;;
    server-lost) row_server_lost ;;
    lost-input) row_lost_input ;;
    named-source-stays) row_named_source_stays ;;
    *) fail "unknown row $row" ;;
    esac
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
