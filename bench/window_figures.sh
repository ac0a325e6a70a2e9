#!/usr/bin/env bash
# Figures of the meter window under a virtual X server with openbox, recording the private sound
# server's tone: start-up to the window shown and to the first reading, resident memory, and CPU
# while measuring at 48000 and 192000 frames per second. Baselines from the same run: the time a
# plain recording client (parec) needs for one buffer of a new stream, and parec's own CPU while
# recording at 192000.
#
#   bench/window_figures.sh [PROGRAM]   (default build/ui/timbralon)
#
# TIMBRALON_SOUND_SERVER picks the server kind (pulseaudio by default, or pipewire), RATES the
# rates of the first-reading and CPU figures (default "48000 96000 192000"). TREND=1 measures the
# CPU and memory at each rate twice, with the trend window closed and open (F2).
#
# Targets: window under 150 ms, first reading within one buffer + 50 ms of the server's first
# audio, under 40 MB resident, under 1 % of one core; with the trend window open under 60 MB
# and 1 %.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/ui/timbralon}")
runs=${RUNS:-5}
seconds=${SECONDS_MEASURED:-10}
work=$(mktemp -d)
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    TIMBRALON_SOUND_DIR=$work/sound "$root/tests/sound_server.sh" stop || true
    rm -rf "$work"
}
trap cleanup EXIT

export TIMBRALON_SOUND_DIR=$work/sound
eval "export $("$root/tests/sound_server.sh" start | tail -n 1)"

source "$root/tests/ui/virtual_display.sh"
start_virtual_display "$work"

cd "$work"
echo "sound server: ${TIMBRALON_SOUND_SERVER:-pulseaudio}"
python3 - "$program" "$runs" "$seconds" "$root/data/default-velk.dat" "${RATES:-48000 96000 192000}" <<'PY'
import os, statistics, subprocess, sys, time

program, runs, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rates = [int(rate) for rate in sys.argv[5].split()]
default_settings = open(sys.argv[4], "rb").read()
ticks = os.sysconf("SC_CLK_TCK")

def settings(rate):
    with open("velk.dat", "wb") as f:
        f.write(default_settings.replace(b"48000", str(rate).encode(), 1))

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def status_kb(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0

def parec_one_buffer_ms(rate):
    start = time.monotonic()
    p = subprocess.Popen(["parec", "--raw", "--format=s16le", f"--rate={rate}", "--channels=2",
                          "--latency-msec=10"], stdout=subprocess.PIPE)
    received = 0
    while received < 48000:
        received += len(p.stdout.read1(65536))
    p.kill(); p.wait()
    return (time.monotonic() - start) * 1000

def start_meter():
    env = dict(os.environ, TIMBRALON_TRACE="1")
    start = time.monotonic()
    p = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         text=True)
    shown = first = None
    while shown is None or first is None:
        line = p.stdout.readline()
        if not line:
            break
        word, ms = line.split()[:2]
        if word == "shown" and shown is None:
            shown = int(ms) / 1000 - start
        elif word == "Label2" and first is None:
            first = int(ms) / 1000 - start
    return p, shown * 1000, first * 1000

def stop(p):
    p.terminate(); p.wait()

m = statistics.median
for rate in rates:
    settings(rate)
    shown, first, server = [], [], []
    for _ in range(runs):
        server.append(parec_one_buffer_ms(rate))
        p, s, f = start_meter()
        stop(p)
        shown.append(s); first.append(f)
    print(f"at {rate:6d} Hz:")
    print(f"  start-up to window shown      median {m(shown):6.0f} ms  (min {min(shown):.0f}, max {max(shown):.0f}; target < 150)")
    print(f"  start-up to first reading     median {m(first):6.0f} ms  (min {min(first):.0f}, max {max(first):.0f})")
    print(f"  baseline: parec, one buffer   median {m(server):6.0f} ms  (the server's own start of a stream)")
    print(f"  first reading beyond baseline median {m(first) - m(server):6.0f} ms  (min {min(first) - max(server):.0f}, max {max(first) - min(server):.0f}; one buffer is {12000000 // rate} ms)")

def drain(p):
    # The trace must not fill the pipe while the meter runs.
    import threading
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()

def keep_readings(p, shown):
    # The trace must not fill the pipe while the meter runs; the last texts are kept.
    import threading
    def read():
        for line in p.stdout:
            words = line.split(maxsplit=2)
            if len(words) == 3 and words[0] in ("Label2", "Label1"):
                shown[words[0]] = words[2].strip()
    threading.Thread(target=read, daemon=True).start()

def open_trend():
    # F2 on the meter; the trend window must come up, or the figure would be the closed one's.
    meter = subprocess.run(["xdotool", "search", "--sync", "--name", "^Тимбралон$"],
                           capture_output=True, text=True).stdout.split()[0]
    subprocess.run(["xdotool", "key", "--window", meter, "F2"], check=True)
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Тренд$"],
                   capture_output=True, check=True, timeout=10)

trend_states = [False, True] if os.environ.get("TREND") else [False]
for rate in rates:
    for trend in trend_states:
        settings(rate)
        p, _, _ = start_meter()
        shown = {}
        keep_readings(p, shown)
        if trend:
            open_trend()
        time.sleep(2)
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(p.pid), time.monotonic()
        rss, hwm = status_kb(p.pid, "VmRSS"), status_kb(p.pid, "VmHWM")
        stop(p)
        which = "trend open  " if trend else ("trend closed" if len(trend_states) > 1 else "")
        print(f"measuring at {rate:6d} Hz {which}: CPU {100 * (c1 - c0) / (t1 - t0):5.2f} % of one "
              f"core, resident {rss / 1024:5.1f} MB (peak {hwm / 1024:.1f} MB; targets < 1 %, "
              f"< {60 if trend else 40} MB); reading {shown.get('Label2')} / {shown.get('Label1')}")

p = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=192000", "--channels=2"],
                     stdout=subprocess.DEVNULL)
time.sleep(2)
c0, t0 = cpu_seconds(p.pid), time.monotonic()
time.sleep(seconds)
c1, t1 = cpu_seconds(p.pid), time.monotonic()
p.kill(); p.wait()
print(f"baseline: parec at 192000 Hz: CPU {100 * (c1 - c0) / (t1 - t0):5.2f} % of one core")
PY
