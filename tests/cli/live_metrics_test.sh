#!/usr/bin/env bash
# timbralon-measure --live --metrics against the private sound server and its test tone (400 Hz
# left, 1000 Hz right), scraped by a real Prometheus and by curl.
#
#   live_metrics_test.sh PATH_TO_TIMBRALON_MEASURE [ROW...]   (PULSE_SERVER names the server)
#
# Rows:
#   prometheus          Prometheus (its own data folder, a free port, a scrape every second)
#                       scrapes the meter; its query API returns both tones within 0.05 %; then
#                       the server is killed: the state metric says no_server through Prometheus,
#                       and the run ends with status 1 (the server is started again afterwards)
#   reference           with --reference left=400: the fine readings (right corrected by the
#                       reference) within 0.05 % of the tones, their uncertainties and the clock
#                       offset
#   concurrent-scrapes  100 connections that stall half-way through their request and 50 scrapes
#                       at once: every scrape is answered, and the capture loop goes on without a
#                       late buffer or a lost frame
#   port-in-use         a second meter on the first one's port, and an address that is not this
#                       machine's: usage errors (status 2) before anything is recorded
#   bad-address         --metrics values that are no address, and --metrics without --live:
#                       usage errors (needs no server)
#   service             the systemd user unit (TIMBRALON_SERVICE_UNIT names the built one, its
#                       program swapped for the build's) under a private user manager: the
#                       station serves the tones; the server is killed: the state metric says
#                       no_server, the run ends, and systemd starts the meter again, which reads
#                       the tones once the server is back (needs root for a mount namespace)
# All server rows when none is named.
set -uo pipefail
measure=$1
# shellcheck source=SCRIPTDIR/background_run.sh
. "$(dirname "$0")/background_run.sh"
shift
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(prometheus reference concurrent-scrapes port-in-use)
sound_server=$(dirname "$0")/../sound_server.sh
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# Starts the meter in the background with `--live --metrics 127.0.0.1:0` and the given options,
# its lines in $work/out and messages in $work/err; sets meter_pid and meter_port (empty when it
# never said where it serves).
start_meter() {
    start_background "$work/out" "$work/err" "$measure" --live --metrics 127.0.0.1:0 "$@"
    meter_pid=$background_pid
    pids+=("$meter_pid")
    meter_port=
    for _ in $(seq 100); do
        meter_port=$(sed -n 's|^timbralon-measure: serving metrics at http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$work/err")
        [[ -n $meter_port ]] && break
        sleep 0.1
    done
}

# Whether $1 lies within 0.05 % of $2.
within() { awk -v got="$1" -v want="$2" 'BEGIN { d = got - want; exit !(got != "" && (d < 0 ? -d : d) <= want * 0.0005) }'; }

# One instant query through Prometheus's HTTP API on port $1: the first result's value, or
# nothing.
query() {
    curl -sf --max-time 5 --get --data-urlencode "query=$2" "http://127.0.0.1:$1/api/v1/query" |
        jq -r '.data.result[0].value[1] // empty' 2>/dev/null
}

# Waits up to $3 seconds until query $2 on port $1 gives a value; prints the last value.
await_query() {
    local value= deadline=$((SECONDS + $3))
    while [[ $SECONDS -lt $deadline ]]; do
        value=$(query "$1" "$2")
        [[ -n $value ]] && break
        sleep 0.5
    done
    echo "$value"
}

# Starts Prometheus scraping 127.0.0.1:$1 every second, with its data in $work; sets prom_port,
# empty when it could not be started.
start_prometheus() {
    cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: timbralon
    static_configs:
      - targets: ['127.0.0.1:$1']
EOF
    prom_port=
    local attempt port pid
    for attempt in 1 2 3 4 5; do
        # A port that another program takes first makes Prometheus end; the next try takes
        # another.
        port=$(unused_port)
        prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-$attempt" \
            --web.listen-address="127.0.0.1:$port" >"$work/prometheus.log" 2>&1 &
        pid=$!
        pids+=("$pid")
        for _ in $(seq 100); do
            if curl -sf --max-time 2 "http://127.0.0.1:$port/-/ready" >/dev/null; then
                prom_port=$port
                return
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.2
        done
        kill "$pid" 2>/dev/null
    done
    cat "$work/prometheus.log"
}

row_prometheus() {
    start_meter
    [[ -n $meter_port ]] || { fail "the meter said no address"; cat "$work/err"; return; }
    start_prometheus "$meter_port"
    [[ -n $prom_port ]] || { fail "Prometheus did not start"; return; }
    local left right exposition
    left=$(await_query "$prom_port" 'timbralon_frequency_hertz{channel="left"}' 30)
    right=$(await_query "$prom_port" 'timbralon_frequency_hertz{channel="right"}' 5)
    if within "$left" 400 && within "$right" 1000; then
        pass "Prometheus reads the tones: $left Hz left, $right Hz right"
    else
        fail "Prometheus reads '$left' Hz left, '$right' Hz right"; cat "$work/err"
    fi
    if [[ $(query "$prom_port" 'timbralon_input_state{state="recording"}') == 1 &&
          $(query "$prom_port" 'up{job="timbralon"}') == 1 &&
          $(query "$prom_port" 'timbralon_meter_info{device="default",rate="48000"}') == 1 ]]; then
        pass "Prometheus sees the meter up and recording from the default source at 48000"
    else
        fail "state, up or info in Prometheus"
    fi
    # Prometheus's own checker finds nothing to mend in the text.
    exposition=$(curl -sf --max-time 5 "http://127.0.0.1:$meter_port/metrics")
    if promtool check metrics <<<"$exposition" >"$work/promtool" 2>&1; then
        pass "promtool check metrics"
    else
        fail "promtool check metrics"; cat "$work/promtool"
    fi

    bash "$sound_server" kill
    local state status
    state=$(await_query "$prom_port" 'timbralon_input_state{state="no_server"} == 1' 20)
    await_end "$meter_pid"
    if [[ $state == 1 && $status == 1 ]] && grep -qF "the sound server went away" "$work/err"; then
        pass "a lost server: Prometheus sees no_server, the run ends with status 1"
    else
        fail "lost server: state '$state', status $status"; cat "$work/err"
    fi
    bash "$sound_server" start >/dev/null
}

# A port for a listener of a fixed number: below the kernel's range for outgoing connections
# (whose local ports, taken at any moment by the scrapes of the tests beside this one, would
# make the listener's bind fail), and one nothing listens on now.
unused_port() {
    local lowest_ephemeral port
    read -r lowest_ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
    while :; do
        port=$((20000 + RANDOM % (lowest_ephemeral - 20000)))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    echo "$port"
}

# The value of the sample $2 (name and labels as written) in the exposition text $1.
sample() { awk -v s="$2" '$1 == s { print $2 }' <<<"$1"; }

row_reference() {
    start_meter --reference left=400
    [[ -n $meter_port ]] || { fail "the meter said no address"; cat "$work/err"; return; }
    await_lines "$work/out" 2
    local text left right left_sigma right_sigma offset
    text=$(curl -sf --max-time 5 "http://127.0.0.1:$meter_port/metrics")
    left=$(sample "$text" 'timbralon_fine_frequency_hertz{channel="left"}')
    right=$(sample "$text" 'timbralon_fine_frequency_hertz{channel="right"}')
    left_sigma=$(sample "$text" 'timbralon_fine_frequency_sigma_hertz{channel="left"}')
    right_sigma=$(sample "$text" 'timbralon_fine_frequency_sigma_hertz{channel="right"}')
    offset=$(sample "$text" timbralon_clock_offset_ppm)
    kill -INT "$meter_pid"
    await_end "$meter_pid"
    if within "$left" 400 && within "$right" 1000 && [[ $left_sigma =~ ^[0-9.]+$ &&
        $right_sigma =~ ^[0-9.]+$ && $offset =~ ^-?[0-9.]+$ && $status == 0 ]]; then
        pass "--reference left=400: $left Hz and $right Hz, sigma $left_sigma and $right_sigma Hz, offset $offset ppm"
    else
        fail "--reference left=400: status $status"; echo "$text"; cat "$work/err"
    fi
}

row_concurrent_scrapes() {
    start_meter --timestamps
    [[ -n $meter_port ]] || { fail "the meter said no address"; cat "$work/err"; return; }
    await_lines "$work/out" 2
    local stalled=() fd i
    for i in $(seq 100); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$meter_port" || break
        printf 'GET /metrics HTTP/1.1\r\nHost: ' >&"$fd"
        stalled+=("$fd")
    done
    local before
    before=$(wc -l <"$work/out")
    local scrapers=()
    for i in $(seq 50); do
        curl -sf --max-time 5 -o "$work/scrape-$i" "http://127.0.0.1:$meter_port/metrics" &
        scrapers+=($!)
    done
    local answered=0 pid
    for i in "${!scrapers[@]}"; do
        wait "${scrapers[$i]}" && grep -q '^timbralon_blocks_total [0-9]*$' "$work/scrape-$((i + 1))" &&
            answered=$((answered + 1))
    done
    # A few more blocks with the stalled connections still open.
    for _ in $(seq 100); do [[ $(wc -l <"$work/out") -ge $((before + 8)) ]] && break; sleep 0.1; done
    local after lost
    after=$(curl -sf --max-time 5 "http://127.0.0.1:$meter_port/metrics")
    lost=$(sed -n 's/^timbralon_lost_frames_total //p' <<<"$after")
    for fd in "${stalled[@]}"; do exec {fd}>&-; done
    kill -INT "$meter_pid"
    local status
    await_end "$meter_pid"
    # The longest time between two lines from the second on: a buffer is 250 ms at 48000, and
    # the server's delivery adds up to about 100 ms; a capture loop held up by scrapes for longer
    # than one more buffer shows as a pause of 500 ms or more.
    local longest
    longest=$(tail -n +2 "$work/out" | cut -f1 | while read -r stamp; do date -d "$stamp" +%s.%N; done |
        awk 'NR > 1 { d = $1 - last; if (d > max) max = d } { last = $1 } END { printf "%.3f", max }')
    if [[ ${#stalled[@]} -eq 100 && $answered -eq 50 && $lost == 0 && $status == 0 ]] &&
        awk -v l="$longest" 'BEGIN { exit !(l < 0.5) }'; then
        pass "100 stalled connections and 50 scrapes at once: all answered, longest pause between lines $longest s, no frame lost"
    else
        fail "concurrent scrapes: ${#stalled[@]} stalled, $answered of 50 answered, lost '$lost', longest pause $longest s, status $status"
        cat "$work/err"
    fi
}

# Runs the meter with the arguments; passes when it ends with status 2, prints no line, and
# says $2 on standard error with the usage hint.
expect_usage_error() {
    local what=$1 message=$2
    shift 2
    timeout 20 "$measure" "$@" >"$work/usage-out" 2>"$work/usage-err"
    local status=$?
    if [[ $status -eq 2 && ! -s $work/usage-out ]] && grep -qF -- "$message" "$work/usage-err" &&
        grep -qxF "Try 'timbralon-measure --help'." "$work/usage-err"; then
        pass "$what: status 2"
    else
        fail "$what: status $status"; cat "$work/usage-out" "$work/usage-err"
    fi
}

row_port_in_use() {
    start_meter
    [[ -n $meter_port ]] || { fail "the meter said no address"; cat "$work/err"; return; }
    expect_usage_error "a port in use" \
        "timbralon-measure: --metrics: cannot listen at 127.0.0.1:$meter_port: Address already in use" \
        --live --metrics "127.0.0.1:$meter_port" --blocks 1 --save "$work/velk.dat"
    # Nothing was recorded, and so nothing saved.
    [[ -e $work/velk.dat ]] && fail "a port in use: the settings were saved"
    # 192.0.2.1 is kept for documentation; no machine here has it.
    expect_usage_error "an address of another machine" \
        "timbralon-measure: --metrics: cannot listen at 192.0.2.1:9464: Cannot assign requested address" \
        --live --metrics 192.0.2.1:9464 --blocks 1
    kill -INT "$meter_pid"
    await_end "$meter_pid"
}

row_bad_address() {
    local text
    for text in localhost:9464 9464 127.0.0.1:65536 '[::1]' '::1:9464' 127.0.0.1: ''; do
        expect_usage_error "--metrics '$text'" "timbralon-measure: --metrics: '$text' is not ADDR:PORT" \
            --live --metrics "$text" --blocks 1
    done
    expect_usage_error "--metrics without --live" "--metrics goes with --live" \
        --metrics :9464 tone.wav
}

# The user manager of the service row, for systemctl.
user_ctl() { XDG_RUNTIME_DIR=$work/systemd/runtime systemctl --user "$@"; }

# Waits up to $2 seconds until the station's metrics at port $1 say it records and read both
# tones; prints the last exposition text.
await_station() {
    local text= deadline=$((SECONDS + $2))
    while [[ $SECONDS -lt $deadline ]]; do
        text=$(curl -sf --max-time 2 "http://127.0.0.1:$1/metrics")
        if [[ $(sample "$text" 'timbralon_input_state{state="recording"}') == 1 ]] &&
            within "$(sample "$text" 'timbralon_frequency_hertz{channel="left"}')" 400 &&
            within "$(sample "$text" 'timbralon_frequency_hertz{channel="right"}')" 1000; then
            break
        fi
        sleep 0.5
    done
    echo "$text"
}

row_service() {
    local unit=${TIMBRALON_SERVICE_UNIT:-}
    [[ -f $unit ]] || { fail "TIMBRALON_SERVICE_UNIT names no unit: '$unit'"; return; }
    if [[ $(id -u) -ne 0 ]]; then
        # A user manager runs only where systemd booted the machine; a private mount namespace
        # makes it believe so, and that takes root.
        echo "skipped: service (needs root for a private mount namespace)"
        return
    fi
    local sd=$work/systemd
    # Each user manager here takes the cgroup of the process that starts it as its own root, so
    # two of them at once (one per server kind) would share the service's cgroup: each instance
    # gets a name of its own.
    local station=station-$$
    local service=timbralon-measure@$station
    mkdir -p "$sd/runtime" "$sd/config/systemd/user/$service.service.d" "$sd/config/timbralon"
    chmod 700 "$sd/runtime"
    sed "s|^ExecStart=[^ ]*|ExecStart=$measure|" "$unit" \
        >"$sd/config/systemd/user/timbralon-measure@.service"
    # No journal here: the meter's messages go to a file for the failure report.
    printf '[Service]\nStandardError=append:%s\n' "$work/service-err" \
        >"$sd/config/systemd/user/$service.service.d/test.conf"
    local port
    port=$(unused_port)
    echo "TIMBRALON_OPTIONS=--metrics 127.0.0.1:$port" >"$sd/config/timbralon/$station.conf"
    local run=/run/systemd
    [[ -d $run ]] || run=/run
    XDG_RUNTIME_DIR=$sd/runtime XDG_CONFIG_HOME=$sd/config HOME=$sd \
        unshare -m --propagation private sh -c \
        "mount -t tmpfs timbralon $run && mkdir -p /run/systemd/system && exec /lib/systemd/systemd --user" \
        >"$work/manager.log" 2>&1 &
    local manager=$!
    pids+=("$manager")
    for _ in $(seq 100); do [[ -S $sd/runtime/systemd/private ]] && break; sleep 0.1; done
    if ! user_ctl set-environment "PULSE_SERVER=$PULSE_SERVER" 2>>"$work/manager.log"; then
        fail "no private user manager"; cat "$work/manager.log"; return
    fi
    user_ctl start "$service"
    local text
    text=$(await_station "$port" 30)
    if [[ $(sample "$text" 'timbralon_input_state{state="recording"}') == 1 ]] &&
        within "$(sample "$text" 'timbralon_frequency_hertz{channel="left"}')" 400; then
        pass "the station serves the tones"
    else
        fail "the station does not serve the tones"; echo "$text"; cat "$work/service-err"
    fi

    bash "$sound_server" kill
    local state= deadline=$((SECONDS + 20))
    while [[ $SECONDS -lt $deadline && $state != 1 ]]; do
        text=$(curl -sf --max-time 2 "http://127.0.0.1:$port/metrics")
        state=$(sample "$text" 'timbralon_input_state{state="no_server"}')
        sleep 0.2
    done
    # The run ends once a scrape has read its state; systemd starts it again 5 s later.
    local result=
    deadline=$((SECONDS + 20))
    while [[ $SECONDS -lt $deadline ]]; do
        result=$(user_ctl show -P Result "$service")
        [[ $(user_ctl show -P ActiveState "$service") != active ]] && break
        sleep 0.2
    done
    bash "$sound_server" start >/dev/null
    text=$(await_station "$port" 40)
    local restarts
    restarts=$(user_ctl show -P NRestarts "$service")
    if [[ $state == 1 && $restarts -ge 1 &&
          $(sample "$text" 'timbralon_input_state{state="recording"}') == 1 ]] &&
        within "$(sample "$text" 'timbralon_frequency_hertz{channel="right"}')" 1000 &&
        grep -qF "the sound server went away" "$work/service-err"; then
        pass "a lost server: no_server served, the run ended ($result), systemd started it again ($restarts), the tones read"
    else
        fail "lost server under systemd: state '$state', result '$result', restarts '$restarts'"
        echo "$text"; cat "$work/service-err"
    fi
    user_ctl stop "$service"
    user_ctl exit
    timeout 10 tail --pid="$manager" -f /dev/null || kill "$manager"
}

for row in "${rows[@]}"; do
    case $row in
    prometheus) row_prometheus ;;
    reference) row_reference ;;
    concurrent-scrapes) row_concurrent_scrapes ;;
    port-in-use) row_port_in_use ;;
    bad-address) row_bad_address ;;
    service) row_service ;;
    *) fail "unknown row $row" ;;
    esac
done

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
