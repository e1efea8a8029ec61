#!/usr/bin/env bash
# Underruns of a recording on a loaded machine, on private sound servers (never the user's).
#
# A 1 kHz tone plays into the virtual microphone and a 440 Hz tone to the default sink, while
# QH_BENCH_LOAD CPU burners (default: half the cores) keep the machine busy. Each of
# QH_BENCH_RUNS recordings (default 10, alternating 48 and 16 kHz) lasts QH_BENCH_SECONDS
# (default 60). For each it prints the result's underrunFrames and, read from the WAV itself,
# the frames lost to gaps (runs of three or more zero samples, which a tone never has) after
# the first 0.5 s, per channel, with where the first gap starts.
#
# QH_BENCH_STALL_MS makes the load's worst moments repeatable: every QH_BENCH_STALL_EVERY_MS
# (default 500) the processes of QH_BENCH_STALL_OF ("server", the default: the sound server's
# own; or "helper") are stopped for that long, as a loaded machine keeps them off the CPU. A
# server held off for less than one of its cycles should cost the recording nothing.
#
# Usage: bench/underruns.sh [build dir, default build/release]
# Env: QH_BENCH_SERVERS ("pulseaudio pipewire"), QH_BENCH_SECONDS, QH_BENCH_RUNS, QH_BENCH_LOAD,
#      QH_BENCH_ARGS (extra record options, e.g. "--aec"), QH_BENCH_LOG (a file that collects
#      the helper's standard error), QH_BENCH_STALL_MS, QH_BENCH_STALL_EVERY_MS,
#      QH_BENCH_STALL_OF.
# Goal: no gap after the first 0.5 s on either server.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
seconds="${QH_BENCH_SECONDS:-60}"
runs="${QH_BENCH_RUNS:-10}"
load="${QH_BENCH_LOAD:-$(($(nproc) / 2))}"
servers="${QH_BENCH_SERVERS:-pulseaudio pipewire}"
extra="${QH_BENCH_ARGS:-}"
helper="$build/src/helper/quillon-helper"
if [ ! -x "$helper" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target quillon-helper
fi
# shellcheck source=bench/private-servers.sh
source "$here/bench/private-servers.sh"
need_programs paplay sox python3
work=""
pids=()
burners=()
server_pids=()
cleanup() {
  local b
  for b in "${burners[@]}"; do kill "$b" 2>/dev/null || true; done
  # A stall cut short leaves nothing stopped behind.
  for b in "${server_pids[@]}"; do kill -CONT "$b" 2>/dev/null || true; done
  stop_all_and_remove_work
}
trap cleanup EXIT

for ((i = 0; i < load; i++)); do
  yes >/dev/null &
  burners+=("$!")
done

for server in $servers; do
  work="$(mktemp -d /tmp/quillon-underruns.XXXXXX)"
  pids=()
  start_private_server "$server" "$work/server"
  total=$((runs * (seconds + 5) + 60))
  play_tones 48000 "$total" "$work"
  note=""
  if [ "${QH_BENCH_STALL_MS:-0}" != 0 ]; then
    note=", ${QH_BENCH_STALL_OF:-server} stopped for $QH_BENCH_STALL_MS ms every"
    note+=" ${QH_BENCH_STALL_EVERY_MS:-500} ms"
  fi
  echo "== $server, $load CPU burners, $runs runs of $seconds s$note"
  # shellcheck disable=SC2086  # QH_BENCH_ARGS is a list of options
  QH_SERVER_PIDS="${server_pids[*]}" python3 - "$helper" "$work" "$seconds" "$runs" $extra <<'EOF'
import json, os, signal, subprocess, sys, threading, time, wave, array

helper, work, seconds, runs = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
extra = sys.argv[5:]
log = open(os.environ["QH_BENCH_LOG"], "ab") if os.environ.get("QH_BENCH_LOG") else subprocess.DEVNULL

def gaps(path, skip_seconds=0.5):
    """Per channel: (frames in zero runs of 3 or more after skip_seconds, start of the first
    such run in seconds or None, frames in the last 0.1 s that are part of such runs)."""
    with wave.open(path) as w:
        rate, n = w.getframerate(), w.getnframes()
        data = array.array("h", w.readframes(n))
    out = []
    for c in range(2):
        s = data[c::2]
        lost, first, tail, run = 0, None, 0, 0
        start = int(skip_seconds * rate)
        for i in range(start, len(s) + 1):
            if i < len(s) and s[i] == 0:
                run += 1
                continue
            if run >= 3:
                lost += run
                at = i - run
                if first is None:
                    first = at / rate
                tail += max(0, i - max(at, len(s) - rate // 10))
            run = 0
        out.append((lost, first, tail))
    return out

stall = float(os.environ.get("QH_BENCH_STALL_MS", "0")) / 1000
every = float(os.environ.get("QH_BENCH_STALL_EVERY_MS", "500")) / 1000
stall_of = os.environ.get("QH_BENCH_STALL_OF", "server")

def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

def stop_now_and_then(pids, until):
    """Stops `pids` for `stall` seconds every `every` seconds until the event is set."""
    while not until.wait(every):
        try:
            signal_all(pids, signal.SIGSTOP)
            time.sleep(stall)
        finally:
            signal_all(pids, signal.SIGCONT)

bad = 0
for k in range(runs):
    rate = "48000" if k % 2 == 0 else "16000"
    out = os.path.join(work, "run.wav")
    p = subprocess.Popen([helper, "record", "--out", out, "--rate", rate] + extra,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    done = threading.Event()
    stopper = None
    if stall > 0:
        pids = [p.pid] if stall_of == "helper" else [int(x) for x in os.environ["QH_SERVER_PIDS"].split()]
        stopper = threading.Thread(target=stop_now_and_then, args=(pids, done))
        stopper.start()
    try:
        time.sleep(seconds)
    finally:
        done.set()
        if stopper:
            stopper.join()
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.close()
    lines = [json.loads(l) for l in p.stdout]
    p.wait(timeout=30)
    result = next((l for l in lines if l.get("type") == "result"), None)
    if not result:
        sys.exit(f"run {k + 1}: no result: {lines}")
    (ml, mf, mt), (sl, sf, st) = gaps(out)
    if ml or sl:
        bad += 1
    where = lambda f: "-" if f is None else f"{f:.2f} s"
    print(f"run {k + 1:2d} {rate} Hz  underrunFrames {result['underrunFrames']}  "
          f"gaps after 0.5 s: mic {ml} frames (first {where(mf)}, {mt} in the last 0.1 s), "
          f"system {sl} frames (first {where(sf)}, {st} in the last 0.1 s)  "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
print(f"runs with a gap after the first 0.5 s: {bad} of {runs}")
EOF
  stop_pids
  rm -rf "$work"
  work=""
done
