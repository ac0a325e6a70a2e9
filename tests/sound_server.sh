#!/usr/bin/env bash
# A private sound server for the tests, the demo and the benchmarks: no hardware, its own socket
# and runtime folder, a null sink `tone` whose monitor feeds the default source, and a stereo test
# tone (400 Hz left, 1000 Hz right by default) playing into the sink. It never talks to a server
# of the user's. Two kinds, as desktops run them:
#   pulseaudio  PulseAudio itself; the sink runs at 192000 Hz and its monitor is remapped into
#               the default source `line_in`, so every rate up to 192000 is recorded natively.
#   pipewire    PipeWire with WirePlumber and its PulseAudio server, under a private session
#               bus; the graph keeps its default 48000 Hz, so 96000 and 192000 are resampled.
#
#   sound_server.sh start    start the server and the tone, wait until the tone is recorded
#   sound_server.sh stop     stop everything that start started and remove its folder
#   sound_server.sh kill     kill the server and the tone at once, as a crash would
#   sound_server.sh restart  kill, then start again (the same kind)
#   sound_server.sh tone L R [RATE]
#                            replace the tone by L Hz left and R Hz right (0 for silence), made
#                            and played at RATE (the sink's rate by default)
#   sound_server.sh quantum Q
#                            PipeWire only: force the graph's quantum to Q frames (0: its own)
#   sound_server.sh rates R...
#                            PipeWire only: the rates the graph may switch to while idle (its
#                            default.clock.allowed-rates); the first is its rate when nothing asks
#   sound_server.sh source off|on
#                            take the default source away, as an unplugged card does, and bring
#                            it back under the same name (PipeWire: the sink and its monitor)
#   sound_server.sh suspend on|off
#                            suspend the default source, or resume it (PipeWire ignores it for a
#                            source that is recorded)
#   sound_server.sh kill-recording NAME
#                            kill the recording streams of client NAME through the server's
#                            PulseAudio interface, as a volume control does; needs
#                            TIMBRALON_KILL_RECORDINGS, the path of tests/capture's kill_recordings
#   sound_server.sh destroy-node NAME
#                            PipeWire only: destroy the nodes of client NAME (pw-cli destroy)
#   sound_server.sh status   exit 0 when the server answers
#   sound_server.sh env      print the PULSE_SERVER setting for clients
#
# TIMBRALON_SOUND_SERVER picks the kind; without it, the kind of the server last started in the
# folder, else pulseaudio.
# TIMBRALON_SOUND_DIR names the folder (default /tmp/timbralon-sound-$UID); the socket is
# $TIMBRALON_SOUND_DIR/native for both kinds. TIMBRALON_TONE_LEFT_HZ and TIMBRALON_TONE_RIGHT_HZ
# set the first tone; TIMBRALON_TONE=off starts without one. TIMBRALON_TONE_GAIN_DB sets the level
# of every tone (-6 dBFS by default). TIMBRALON_SINK_FORMAT gives the null sink a sample format
# other than s16le (float32le, s24le, s32le), and the tone is then played as 32-bit floats.
set -euo pipefail

dir=${TIMBRALON_SOUND_DIR:-/tmp/timbralon-sound-$(id -u)}
socket=$dir/native
server="unix:$socket"
sink=tone
sink_format=${TIMBRALON_SINK_FORMAT:-s16le}
tone_gain_db=${TIMBRALON_TONE_GAIN_DB:--6}

# The kind of the server in $dir: the one it was started as, else the one asked for.
running_kind() { [[ -f $dir/kind ]] && cat "$dir/kind"; }
kind=${TIMBRALON_SOUND_SERVER:-$(running_kind || echo pulseaudio)}
case $kind in
pulseaudio) sink_rate=192000 ;;
pipewire) sink_rate=48000 ;;
*)
    echo "sound_server.sh: TIMBRALON_SOUND_SERVER must be pulseaudio or pipewire, not $kind" >&2
    exit 2
    ;;
esac

server_pid() { [[ -f $dir/server.pid ]] && cat "$dir/server.pid"; }
feeder_pid() { [[ -f $dir/feeder.pid ]] && cat "$dir/feeder.pid"; }

answers() { PULSE_SERVER=$server timeout 5 pactl info >/dev/null 2>&1; }

# The live processes of the session that `setsid` made with leader $1: the leader and everything
# it started, whatever process groups they moved to. Zombies do not count: they wait for a parent
# that is not this script.
session_members() {
    ps -e -o pid=,sid=,stat= | awk -v sid="$1" '$2 == sid && $3 !~ /^Z/ { print $1 }'
}

# Ends a session this script started and waits until every process in it is gone: first with
# $2 (TERM by default), then with KILL after half a second: PipeWire's processes and the tone's
# player take over a second to end on TERM, and a private session has nothing to save.
end_session() {
    local leader=$1 signal=${2:-TERM} members
    [[ -n $leader ]] || return 0
    members=$(session_members "$leader")
    [[ -n $members ]] || return 0
    # shellcheck disable=SC2086
    kill -"$signal" $members 2>/dev/null || true
    for _ in $(seq 5); do
        [[ -z $(session_members "$leader") ]] && return 0
        sleep 0.1
    done
    members=$(session_members "$leader")
    # shellcheck disable=SC2086
    [[ -z $members ]] || kill -KILL $members 2>/dev/null || true
    for _ in $(seq 20); do
        [[ -z $(session_members "$leader") ]] && return 0
        sleep 0.1
    done
}

# The player is asked to end first, so that it leaves the server as a client does; killed after
# half a second if it has not.
stop_tone() {
    end_session "$(feeder_pid || true)"
    rm -f "$dir/feeder.pid"
}

# Plays L Hz on the left and R Hz on the right into the sink, in its own session, made at the
# sink's rate (so that tones above 24 kHz reach a sink at 192000 Hz). Without
# dither, and starting 8 % into the period so that no sample sits on the zero line, every period
# of the tone has its rising crossing at the same frame. The player keeps two seconds queued so
# that a busy machine does not starve the sink.
start_tone() {
    local left=$1 right=$2 rate=${3:-$sink_rate}
    stop_tone
    [[ $left == 0 && $right == 0 ]] && return 0
    # A sink finer than 16 bits gets a tone finer than 16 bits.
    local encoding="-b 16 -e signed-integer" format=s16le
    [[ $sink_format == s16le ]] || { encoding="-b 32 -e floating-point"; format=float32le; }
    setsid bash -c "exec sox -q -D -r $rate -n -c 2 $encoding -t raw - \
            synth 86400 sine $left 0 8 sine $right 0 8 gain $tone_gain_db \
        | PULSE_SERVER='$server' exec pacat --playback --raw --device=$sink --rate=$rate \
            --channels=2 --format=$format --latency-msec=2000 --client-name=timbralon-tone" \
        </dev/null >>"$dir/feeder.log" 2>&1 &
    echo $! >"$dir/feeder.pid"
}

# Succeeds once the default source delivers a loud signal: the tone has made it through. A short
# fragment, since PipeWire otherwise hands a new stream its first audio only after seconds.
tone_recorded() {
    local peak
    peak=$(PULSE_SERVER=$server timeout 5 parec --raw --format=s16le --rate=48000 --channels=2 \
            --latency-msec=20 2>/dev/null | head -c 96000 \
        | sox -t raw -r 48000 -c 2 -b 16 -e signed-integer - -n stat 2>&1 \
        | awk '/Maximum amplitude/ { print $3 }') || true
    [[ -n $peak ]] && awk -v p="$peak" 'BEGIN { exit !(p > 0.1) }'
}

# Waits up to $1 tenths of a second for the server to answer.
wait_for_answer() {
    for _ in $(seq "$1"); do answers && return 0; sleep 0.1; done
    answers
}

line_in_arguments="source_name=line_in master=$sink.monitor channels=2 \
channel_map=front-left,front-right master_channel_map=front-left,front-right"

start_pulseaudio() {
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=$sink rate=$sink_rate channels=2 format=$sink_format
load-module module-remap-source $line_in_arguments
set-default-sink $sink
set-default-source line_in
PA
    # -n with -F loads only the modules above. As root the server warns but runs in user mode;
    # HOME and the runtime paths keep it away from any other server's files. Audio goes through
    # the socket, not shared memory: with memfd blocks the server lost track of a client's pool
    # after the test tone's player was replaced ("Cannot send block reference with non-registered
    # memfd ID") and stopped answering for seconds on a loaded machine.
    HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime \
    PULSE_STATE_PATH=$dir/state PULSE_SERVER= DBUS_SESSION_BUS_ADDRESS=disabled: \
        setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
            --use-pid-file=no --system=no --realtime=no --high-priority=yes \
            --disallow-module-loading=no --disable-shm=yes \
            --log-target=file:"$dir/server.log" </dev/null \
            >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    wait_for_answer 100
}

# PipeWire, then (once its socket exists) WirePlumber and the PulseAudio server, all under a
# private session bus, without which WirePlumber exits. The PulseAudio server's socket lies in
# the runtime folder; $socket links to it, so clients find both kinds at the same address.
start_pipewire() {
    local runtime=$dir/runtime
    env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS \
        -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u PIPEWIRE_CONFIG_DIR \
        HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$dir/config" \
        XDG_STATE_HOME="$dir/state" \
        setsid dbus-run-session -- bash -c '
            pipewire &
            for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.02; done
            wireplumber &
            pipewire-pulse &
            wait' </dev/null >"$dir/server.log" 2>&1 &
    echo $! >"$dir/server.pid"
    ln -sfn "$runtime/pulse/native" "$socket"
    wait_for_answer 100 || return 1
    add_pipewire_sink
}

add_pipewire_sink() {
    PULSE_SERVER=$server pactl load-module module-null-sink sink_name=$sink channels=2 \
        channel_map=front-left,front-right format="$sink_format" >/dev/null || return 1
    # The sink's monitor becomes a node only when the session manager has seen the sink.
    for _ in $(seq 50); do
        PULSE_SERVER=$server pactl set-default-sink $sink 2>/dev/null &&
            PULSE_SERVER=$server pactl set-default-source $sink.monitor 2>/dev/null &&
            [[ $(PULSE_SERVER=$server pactl get-default-source 2>/dev/null) == "$sink.monitor" ]] &&
            return 0
        sleep 0.1
    done
    return 1
}

start() {
    stop
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home" "$dir/config"
    chmod 700 "$dir" "$dir/runtime"
    echo "$kind" >"$dir/kind"
    if ! "start_$kind"; then
        echo "sound_server.sh: the $kind server did not start; see $dir/server.log" >&2
        stop
        return 1
    fi
    if [[ ${TIMBRALON_TONE:-on} != off ]]; then
        start_tone "${TIMBRALON_TONE_LEFT_HZ:-400}" "${TIMBRALON_TONE_RIGHT_HZ:-1000}"
        local recorded=0
        for _ in $(seq 30); do tone_recorded && { recorded=1; break; }; sleep 0.2; done
        if [[ $recorded == 0 ]]; then
            echo "sound_server.sh: the tone is not recorded; see $dir/feeder.log" >&2
            stop
            return 1
        fi
    fi
    echo "PULSE_SERVER=$server"
}

# Kills the server and the tone without warning; the folder stays until the next start or stop.
# The server goes first: a tone that stopped before it would leave a moment of silence for the
# meter to read.
kill_server() {
    end_session "$(server_pid || true)" KILL
    rm -f "$dir/server.pid"
    stop_tone
}

# The module behind the default source: PulseAudio's remapped line_in; PipeWire's sink, whose
# monitor is the source.
source_module() {
    local module=module-remap-source
    [[ $kind == pipewire ]] && module=module-null-sink
    PULSE_SERVER=$server pactl list short modules | awk -v m="$module" '$2 == m { print $1 }'
}

set_source() {
    local module
    module=$(source_module)
    if [[ $1 == off ]]; then
        [[ -n $module ]] || return 0
        # On PipeWire the tone's player would follow its sink to another one: it goes first.
        [[ $kind == pipewire ]] && stop_tone
        PULSE_SERVER=$server pactl unload-module "$module"
        return
    fi
    [[ -z $module ]] || return 0
    if [[ $kind == pulseaudio ]]; then
        # shellcheck disable=SC2086
        PULSE_SERVER=$server pactl load-module module-remap-source $line_in_arguments >/dev/null &&
            PULSE_SERVER=$server pactl set-default-source line_in
    else
        add_pipewire_sink &&
            start_tone "${TIMBRALON_TONE_LEFT_HZ:-400}" "${TIMBRALON_TONE_RIGHT_HZ:-1000}"
    fi
}

# Sets PipeWire's setting $1 to $2 for the running graph.
set_clock() {
    XDG_RUNTIME_DIR=$dir/runtime pw-metadata -n settings 0 "$1" "$2" >/dev/null
}

# Destroys every node of client $1 and exits 1 when there was none.
destroy_nodes() {
    local ids
    ids=$(XDG_RUNTIME_DIR=$dir/runtime pw-cli ls Node | awk -v name="$1" '
        /^\tid [0-9]+,/ { id = $2; sub(",", "", id) }
        $1 == "application.name" && index($0, "= \"" name "\"") { print id }')
    [[ -n $ids ]] || return 1
    for id in $ids; do XDG_RUNTIME_DIR=$dir/runtime pw-cli destroy "$id" >/dev/null; done
}

stop() {
    [[ -d $dir ]] || return 0
    stop_tone
    end_session "$(server_pid || true)"
    rm -f "$dir/server.pid"
    rm -rf "$dir"
}

case ${1:-} in
start) start ;;
stop) stop ;;
kill) kill_server ;;
restart)
    kill_server
    start
    ;;
tone)
    [[ $# -eq 3 || $# -eq 4 ]] || { echo "usage: $0 tone LEFT_HZ RIGHT_HZ [RATE]" >&2; exit 2; }
    start_tone "$2" "$3" "${4:-}"
    ;;
quantum)
    [[ $# -eq 2 && $kind == pipewire ]] || {
        echo "usage: $0 quantum FRAMES (PipeWire only)" >&2
        exit 2
    }
    set_clock clock.force-quantum "$2"
    ;;
rates)
    [[ $# -ge 2 && $kind == pipewire ]] || { echo "usage: $0 rates RATE... (PipeWire only)" >&2; exit 2; }
    shift
    set_clock clock.allowed-rates "[ $* ]"
    ;;
source)
    [[ $# -eq 2 && ($2 == on || $2 == off) ]] || { echo "usage: $0 source on|off" >&2; exit 2; }
    set_source "$2"
    ;;
suspend)
    [[ $# -eq 2 && ($2 == on || $2 == off) ]] || { echo "usage: $0 suspend on|off" >&2; exit 2; }
    PULSE_SERVER=$server pactl suspend-source "$(PULSE_SERVER=$server pactl get-default-source)" \
        "$([[ $2 == on ]] && echo 1 || echo 0)"
    ;;
kill-recording)
    [[ $# -eq 2 ]] || { echo "usage: $0 kill-recording NAME" >&2; exit 2; }
    PULSE_SERVER=$server "${TIMBRALON_KILL_RECORDINGS:?the path of kill_recordings}" "$2" >/dev/null
    ;;
destroy-node)
    [[ $# -eq 2 && $kind == pipewire ]] || {
        echo "usage: $0 destroy-node NAME (PipeWire only)" >&2
        exit 2
    }
    destroy_nodes "$2"
    ;;
status) answers ;;
env) echo "PULSE_SERVER=$server" ;;
*)
    echo "usage: $0 start|stop|kill|restart|tone LEFT_HZ RIGHT_HZ [RATE]|quantum Q|rates R...|source on|off|suspend on|off|kill-recording NAME|destroy-node NAME|status|env" >&2
    exit 2
    ;;
esac
