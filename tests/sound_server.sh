#!/usr/bin/env bash
# A private PulseAudio server for the tests, the demo and the benchmarks: no hardware, its own
# socket and runtime folder, a null sink at 192000 Hz whose monitor is remapped into the default
# source, and a stereo test tone (400 Hz left, 1000 Hz right by default) playing into the sink.
# It never talks to a server of the user's.
#
#   sound_server.sh start    start the server and the tone, wait until the tone is recorded
#   sound_server.sh stop     stop everything that start started
#   sound_server.sh tone L R replace the tone by L Hz left and R Hz right (0 for silence)
#   sound_server.sh status   exit 0 when the server answers
#   sound_server.sh env      print the PULSE_SERVER setting for clients
#
# TIMBRALON_SOUND_DIR names the folder (default /tmp/timbralon-sound-$UID); the socket is
# $TIMBRALON_SOUND_DIR/native. TIMBRALON_TONE_LEFT_HZ and TIMBRALON_TONE_RIGHT_HZ set the first
# tone; TIMBRALON_TONE=off starts without one.
set -euo pipefail

dir=${TIMBRALON_SOUND_DIR:-/tmp/timbralon-sound-$(id -u)}
socket=$dir/native
server="unix:$socket"
sink=tone
source_name=line_in
sink_rate=192000

server_pid() { [[ -f $dir/server.pid ]] && cat "$dir/server.pid"; }
feeder_pid() { [[ -f $dir/feeder.pid ]] && cat "$dir/feeder.pid"; }

alive() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }

answers() { PULSE_SERVER=$server timeout 5 pactl info >/dev/null 2>&1; }

# Ends a process group this script started and waits until it is gone.
end_group() {
    local pid=$1
    alive "$pid" || return 0
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

stop_tone() {
    end_group "$(feeder_pid || true)"
    rm -f "$dir/feeder.pid"
}

# Plays L Hz on the left and R Hz on the right into the sink, in its own process group. Without
# dither, and starting 8 % into the period so that no sample sits on the zero line, every period
# of the tone has its rising crossing at the same frame. The player keeps two seconds queued so
# that a busy machine does not starve the sink.
start_tone() {
    local left=$1 right=$2
    stop_tone
    [[ $left == 0 && $right == 0 ]] && return 0
    setsid bash -c "exec sox -q -D -n -r $sink_rate -c 2 -b 16 -e signed-integer -t raw - \
            synth 86400 sine $left 0 8 sine $right 0 8 gain -6 \
        | PULSE_SERVER='$server' exec pacat --playback --raw --device=$sink --rate=$sink_rate \
            --channels=2 --format=s16le --latency-msec=2000 --client-name=timbralon-tone" \
        </dev/null >>"$dir/feeder.log" 2>&1 &
    echo $! >"$dir/feeder.pid"
}

# Succeeds once the default source delivers a loud signal: the tone has made it through.
tone_recorded() {
    local peak
    peak=$(PULSE_SERVER=$server timeout 5 parec --raw --format=s16le --rate=48000 --channels=2 \
            2>/dev/null | head -c 96000 \
        | sox -t raw -r 48000 -c 2 -b 16 -e signed-integer - -n stat 2>&1 \
        | awk '/Maximum amplitude/ { print $3 }') || true
    [[ -n $peak ]] && awk -v p="$peak" 'BEGIN { exit !(p > 0.1) }'
}

start() {
    if alive "$(server_pid || true)"; then stop; fi
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
    chmod 700 "$dir" "$dir/runtime"
    rm -f "$socket"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=$sink rate=$sink_rate channels=2 format=s16le
load-module module-remap-source source_name=$source_name master=$sink.monitor channels=2 channel_map=front-left,front-right master_channel_map=front-left,front-right
set-default-sink $sink
set-default-source $source_name
PA
    # -n with -F loads only the modules above. As root the server warns but runs in user mode;
    # HOME and the runtime paths keep it away from any other server's files.
    HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime \
    PULSE_STATE_PATH=$dir/state PULSE_SERVER= DBUS_SESSION_BUS_ADDRESS=disabled: \
        setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
            --use-pid-file=no --system=no --realtime=no --high-priority=yes \
            --disallow-module-loading=no --log-target=file:"$dir/server.log" </dev/null \
            >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    for _ in $(seq 100); do answers && break; sleep 0.1; done
    if ! answers; then
        echo "sound_server.sh: the server did not start; see $dir/server.log" >&2
        stop
        return 1
    fi
    if [[ ${TIMBRALON_TONE:-on} != off ]]; then
        start_tone "${TIMBRALON_TONE_LEFT_HZ:-400}" "${TIMBRALON_TONE_RIGHT_HZ:-1000}"
        for _ in $(seq 30); do tone_recorded && break; sleep 0.2; done
        if ! tone_recorded; then
            echo "sound_server.sh: the tone is not recorded; see $dir/feeder.log" >&2
            stop
            return 1
        fi
    fi
    echo "PULSE_SERVER=$server"
}

stop() {
    [[ -d $dir ]] || return 0
    stop_tone
    end_group "$(server_pid || true)"
    rm -f "$dir/server.pid"
    rm -rf "$dir"
}

case ${1:-} in
start) start ;;
stop) stop ;;
tone)
    [[ $# -eq 3 ]] || { echo "usage: $0 tone LEFT_HZ RIGHT_HZ" >&2; exit 2; }
    start_tone "$2" "$3"
    ;;
status) answers ;;
env) echo "PULSE_SERVER=$server" ;;
*)
    echo "usage: $0 start|stop|tone LEFT_HZ RIGHT_HZ|status|env" >&2
    exit 2
    ;;
esac
