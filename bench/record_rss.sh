#!/usr/bin/env bash
# Peak RSS of `record` in the four cases of source and output rates, on private sound servers
# (never the user's): sources at 48 and 44.1 kHz (the sinks' rate), output at 48 and 16 kHz.
# A 1 kHz tone plays into the virtual microphone and a 440 Hz tone to the default sink. Each run
# records QH_BENCH_SECONDS and is stopped with SIGINT; its peak RSS is the wait4 rusage's (taken
# by bench/measured_run, as the kernel counts it), and beside it the sum of /proc/PID/smaps' Rss
# one second before the stop (the pages mapped, counted exactly). With several build folders,
# their runs alternate, the first turning from run to run; the CPU of each run is printed too.
#
# Usage: bench/record_rss.sh [build dir[,build dir...], default build/release]
# Env: QH_BENCH_SECONDS (6), QH_BENCH_ROUNDS (5), QH_BENCH_SERVERS ("pulseaudio pipewire"),
#      QH_BENCH_SOURCE_RATES ("48000 44100"), QH_BENCH_RATES ("48000 16000"),
#      QH_BENCH_SMAPS (a folder: each case's first smaps is kept there).
# Goal: at most 10 MiB in every case.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds="${1:-$here/build/release}"
IFS=, read -r -a build_list <<<"$builds"
for build in "${build_list[@]}"; do
  if [ ! -x "$build/src/helper/quillon-helper" ] || [ ! -x "$build/bench/measured_run" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_BENCH=ON >/dev/null
    cmake --build "$build" -j 4 --target quillon-helper measured_run
  fi
done
for p in paplay sox python3; do
  command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 1; }
done

# shellcheck source=bench/private-servers.sh
source "$here/bench/private-servers.sh"
work=""
pids=()
cleanup() {
  stop_pids
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

for server in ${QH_BENCH_SERVERS:-pulseaudio pipewire}; do
  for source_rate in ${QH_BENCH_SOURCE_RATES:-48000 44100}; do
    work="$(mktemp -d /tmp/quillon-rss.XXXXXX)"
    pids=()
    QH_SINK_RATE="$source_rate" start_private_server "$server" "$work/server"
    sox -n -r 48000 -c 2 -b 16 "$work/1k.wav" synth 3600 sine 1000 vol 0.5
    sox -n -r 48000 -c 2 -b 16 "$work/440.wav" synth 3600 sine 440 vol 0.5
    paplay --device=micsink "$work/1k.wav" &
    pids+=("$!")
    paplay --client-name=meeting "$work/440.wav" &
    pids+=("$!")
    sleep 1
    python3 - "$work" "$server" "$source_rate" "${build_list[@]}" <<'EOF_PY'
import os, signal, statistics, subprocess, sys, time

work, server, source_rate = sys.argv[1:4]
builds = sys.argv[4:]
seconds = float(os.environ.get("QH_BENCH_SECONDS", "6"))
rounds = int(os.environ.get("QH_BENCH_ROUNDS", "5"))
keep = os.environ.get("QH_BENCH_SMAPS")

def smaps(pid, name):
    with open(f"/proc/{pid}/smaps") as f:
        text = f.read()
    if name:
        with open(name, "w") as f:
            f.write(text)
    return sum(int(l.split()[1]) for l in text.splitlines() if l.startswith("Rss:")) / 1024

def stats(values, digits=2):
    v = sorted(values)
    return f"{statistics.median(v):6.{digits}f} [{v[0]:.{digits}f}, {v[-1]:.{digits}f}]"

# On PipeWire the helper finds PipeWire's own socket, as on a desktop without PULSE_SERVER.
helper_env = (["env", "-u", "PULSE_SERVER", f"PIPEWIRE_REMOTE={work}/server/run/pipewire-0",
               f"PULSE_RUNTIME_PATH={work}/server/run/pulse"] if server == "pipewire" else [])

for rate in os.environ.get("QH_BENCH_RATES", "48000 16000").split():
    peak = {b: [] for b in builds}
    mapped = {b: [] for b in builds}
    cpu = {b: [] for b in builds}
    for k in range(rounds):
        for j in range(len(builds)):
            b = builds[(j + k) % len(builds)]
            report = os.path.join(work, "usage.txt")
            p = subprocess.Popen([f"{b}/bench/measured_run", report] + helper_env +
                                 [f"{b}/src/helper/quillon-helper", "record", "--out",
                                  os.path.join(work, "out.wav"), "--rate", rate],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(seconds - 1)
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                helper = int(f.read().split()[0])
            name = None
            if keep and k == 0:
                name = os.path.join(keep, f"smaps-{server}-{source_rate}-{rate}-{j}.txt")
            mapped[b].append(smaps(helper, name))
            time.sleep(1)
            p.send_signal(signal.SIGINT)
            p.stdin.close()
            p.wait()
            with open(report) as f:
                utime, stime, maxrss, status = (int(x) for x in f.read().split())
            if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                sys.exit(f"{b}: the recording failed ({status})")
            peak[b].append(maxrss / 1024)
            cpu[b].append((utime + stime) / 1e6)
    for b in builds:
        print(f"{server:10s} sources {source_rate} -> {rate:5s} {b}: peak RSS MiB {stats(peak[b])}"
              f"  smaps MiB {stats(mapped[b])}  CPU s {stats(cpu[b], 3)}", flush=True)
EOF_PY
    stop_pids
    rm -rf "$work"
    work=""
  done
done
