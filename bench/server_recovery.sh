#!/usr/bin/env bash
# A sound server lost and found again under the meter window (under a virtual X server with
# openbox, recording the private server's tone): the window's CPU while the server is away, and
# the time from the server's return (its start script done, the tone playing) to the window's
# next reading. Then the same for `timbralon-measure --live`: from the kill to its end.
#
#   bench/server_recovery.sh [BUILD_DIR]     (default build)
#
# SERVERS (default "pulseaudio pipewire"), RUNS (default 3) per kind, RATE (default 48000),
# AWAY (seconds the server stays away, default 10). Targets: below 0.5 % of one core while
# away, readings again within 2 s, the command-line meter ends within 5 s.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_script=$here/../tests/sound_server.sh
default_settings=$here/../data/default-velk.dat
servers=${SERVERS:-pulseaudio pipewire}
runs=${RUNS:-3}
rate=${RATE:-48000}
away=${AWAY:-10}
work=$(mktemp -d)
pids=()
export TIMBRALON_SOUND_DIR=
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -n $TIMBRALON_SOUND_DIR ]] && "$server_script" stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/../tests/ui/virtual_display.sh"
start_virtual_display "$work"

for kind in $servers; do
    TIMBRALON_SOUND_DIR=/tmp/timbralon-recovery-$kind-$$
    export PULSE_SERVER=unix:$TIMBRALON_SOUND_DIR/native TIMBRALON_SOUND_SERVER=$kind
    "$server_script" start >/dev/null
    (cd "$work" && python3 - "$build" "$server_script" "$default_settings" "$kind" "$runs" \
        "$rate" "$away" <<'PY'
import os, statistics, subprocess, sys, threading, time

build, script, settings_file, kind, runs, rate, away = sys.argv[1:8]
runs, away = int(runs), float(away)
ticks = os.sysconf("SC_CLK_TCK")
with open("velk.dat", "wb") as f:
    f.write(open(settings_file, "rb").read().replace(b"48000", rate.encode(), 1))

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def server(command):
    subprocess.run(["bash", script, command], check=True, stdout=subprocess.DEVNULL)

def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False

cpu, recovery, ends = [], [], []
for run in range(runs):
    readings = []  # monotonic ms of each left-frequency reading
    p = subprocess.Popen([os.path.join(build, "ui/timbralon")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True,
                         env=dict(os.environ, TIMBRALON_TRACE="1"))
    def read():
        for line in p.stdout:
            words = line.split()
            if len(words) >= 2 and words[0] == "Label2":
                readings.append(int(words[1]))
    threading.Thread(target=read, daemon=True).start()
    if not wait_for(lambda: readings, 15):
        sys.exit("no reading from the window")
    live = subprocess.Popen([os.path.join(build, "cli/timbralon-measure"), "--live"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    killed = time.monotonic()
    server("kill")
    live.wait(timeout=30)
    ends.append((time.monotonic() - killed) * 1000)
    time.sleep(1)
    c0, t0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(away)
    cpu.append((cpu_seconds(p.pid) - c0) / (time.monotonic() - t0) * 100)
    server("start")
    back = time.monotonic() * 1000
    if not wait_for(lambda: readings[-1] > back, 10):
        sys.exit("no reading after the server's return")
    recovery.append(next(ms for ms in readings if ms > back) - back)
    p.terminate()
    p.wait()

def spread(values, unit):
    return (f"median {statistics.median(values):.2f}{unit} "
            f"(min {min(values):.2f}, max {max(values):.2f}; {len(values)} runs)")

print(f"{kind} at {rate} Hz:")
print(f"  window CPU while the server is away   {spread(cpu, ' %')}")
print(f"  window readings again after return   {spread(recovery, ' ms')}")
print(f"  timbralon-measure --live ends after   {spread(ends, ' ms')} (from the kill command)")
PY
    )
    "$server_script" stop >/dev/null
    TIMBRALON_SOUND_DIR=
done
