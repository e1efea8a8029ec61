#!/usr/bin/env bash
# Cost of a recording, next to its peers, on private sound servers (never the user's).
#
# A 1 kHz tone plays into the virtual microphone and a 440 Hz tone to the default sink. Each
# round runs, one after the other in an order that turns every round, like a user would:
#   helper  quillon-helper record --rate R: microphone and system audio into one stereo WAV
#   ffmpeg  ffmpeg capturing the same two devices, each mono at R with the helper's 50 ms
#           fragments, merged into one 16-bit stereo WAV
#   parec   two parec processes getting s16 mono at R from the server (one per device) and
#           writing it raw: the least any recorder can do over the pulse protocol
#   pw-record  (PipeWire only) two pw-record processes getting s16 mono at R with 50 ms of
#           latency, the microphone and the sink's monitor, each into a WAV: PipeWire's own
#           client, with its buffers in shared memory
# Each runs QH_BENCH_SECONDS and is stopped with SIGINT. CPU is user + system time of the
# process (its wait4 rusage, taken by bench/measured_run), and also that plus the server's own CPU over the same run (the run
# time of the server processes' threads in /proc/PID/task/*/schedstat), since work moved into the
# server is no gain. The server's
# CPU over an idle stretch of the same length (only the tones playing) is printed beside it.
# Then: start to "recording" against parec's start to its first byte, and `--help` against
# `parec --version` (CPU and peak RSS), alternating.
#
# Usage: bench/record_bench.sh [build dir, default build/release]
# Env: QH_BENCH_SECONDS (60), QH_BENCH_ROUNDS (5), QH_BENCH_STARTS (10),
#      QH_BENCH_SERVERS ("pulseaudio pipewire"), QH_BENCH_RATES ("48000 16000"),
#      QH_BENCH_PEERS ("ffmpeg parec pw-record"; pw-record runs on PipeWire only),
#      QH_BENCH_BASELINE (a build folder: its helper runs as one more peer, "baseline", in the
#      same rounds, for a change's gain measured like with like).
# Goals: CPU with the server's counted at most 0.9x two parec on PulseAudio and two pw-record
# on PipeWire, peak RSS of `record` at most 10 MiB, `--help` at most 4 MiB and 5 ms CPU,
# "recording" within 60 ms.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
seconds="${QH_BENCH_SECONDS:-60}"
rounds="${QH_BENCH_ROUNDS:-5}"
starts="${QH_BENCH_STARTS:-10}"
servers="${QH_BENCH_SERVERS:-pulseaudio pipewire}"
rates="${QH_BENCH_RATES:-48000 16000}"
peers="${QH_BENCH_PEERS:-ffmpeg parec pw-record}"
baseline="${QH_BENCH_BASELINE:+$QH_BENCH_BASELINE/src/helper/quillon-helper}"
if [ ! -x "$build/src/helper/quillon-helper" ] || [ ! -x "$build/bench/measured_run" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_BENCH=ON >/dev/null
  cmake --build "$build" -j 4 --target quillon-helper measured_run
fi
helper="$build/src/helper/quillon-helper"
measured="$build/bench/measured_run"
# shellcheck source=bench/private-servers.sh
source "$here/bench/private-servers.sh"
need_programs ffmpeg parec paplay sox python3 $(case " $servers " in *" pipewire "*) echo pw-record ;; esac)
work=""
pids=()
trap stop_all_and_remove_work EXIT

for server in $servers; do
  work="$(mktemp -d /tmp/quillon-bench.XXXXXX)"
  pids=()
  start_private_server "$server" "$work/server"
  # The tones outlast every run: per rate and round an idle stretch and up to four commands
  # (the helper, a baseline, two peers), then the start measurements.
  rate_count=$(wc -w <<<"$rates")
  total=$((rate_count * rounds * 5 * (seconds + 5) + 2 * starts * 10 + 120))
  play_tones 48000 "$total" "$work"
  echo "== $server ($(uptime | sed 's/.*load/load/'))"
  PYTHONPATH="$here/bench" python3 - "$helper" "$measured" "$work" "$seconds" "$rounds" "$starts" \
    "$rates" "$server" "$peers" "$baseline" "${server_pids[@]}" <<'EOF'
import json, os, signal, statistics, subprocess, sys, time
from server_cpu import server_cpu as cpu_of

helper, measured, work, seconds, rounds, starts, rates, server, peers, baseline = sys.argv[1:11]
seconds, rounds, starts = float(seconds), int(rounds), int(starts)
server_pids = [int(p) for p in sys.argv[11:]]
peers = [p for p in peers.split() if p != "pw-record" or server == "pipewire"]
peers += ["baseline"] if baseline else []

def server_cpu():
    return cpu_of(server_pids)

def load():
    return os.getloadavg()[0]

def under_measure(argv, i=0):
    """argv under measured_run, and the file it reports to."""
    out = os.path.join(work, f"usage{i}.txt")
    return [measured, out] + argv, out

def usage(path):
    """(CPU s, peak RSS MiB, wait status) that measured_run reported."""
    with open(path) as f:
        utime, stime, maxrss, status = (int(x) for x in f.read().split())
    return (utime + stime) / 1e6, maxrss / 1024, status

def run_for(commands, duration, stdout=None):
    """Starts the commands together, SIGINTs them after `duration`; returns (CPU s, peak RSS
    MiB of the largest process, server CPU s, standard outputs)."""
    s0 = server_cpu()
    err = open(os.path.join(work, "stderr.txt"), "ab")
    runs = [under_measure(c, i) for i, c in enumerate(commands)]
    # Standard input stays open until the end: the helper takes its end as "stop".
    procs = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE
                              if stdout else subprocess.DEVNULL, stderr=err) for argv, _ in runs]
    time.sleep(duration)
    for p in procs:
        p.send_signal(signal.SIGINT)
    cpu, rss, outs = 0.0, 0.0, []
    for p, (argv, report) in zip(procs, runs):
        outs.append(p.stdout.read().decode() if stdout else "")
        p.stdin.close()
        p.wait()
        c, m, status = usage(report)
        # ffmpeg ends a run stopped by SIGINT with 255, pw-record with 1 (its file complete).
        ends = (0, 255, 1) if argv[2] == "pw-record" else (0, 255)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) not in ends:
            sys.exit(f"{commands} failed ({status}); see {work}/stderr.txt")
        cpu += c
        rss = max(rss, m)
    return cpu, rss, server_cpu() - s0, outs

def stats(values):
    v = sorted(values)
    return f"median {statistics.median(v):6.2f}  min {v[0]:6.2f}  max {v[-1]:6.2f}"

# On PipeWire the helper finds PipeWire's own socket, as on a desktop without PULSE_SERVER, and
# records over PipeWire's own protocol; the pulse server's socket is where libpulse looks.
helper_env = (["env", "-u", "PULSE_SERVER", f"PIPEWIRE_REMOTE={work}/server/run/pipewire-0",
               f"PULSE_RUNTIME_PATH={work}/server/run/pulse"] if server == "pipewire" else [])

for rate in rates.split():
    r = int(rate)
    fragment = r // 20 * 2  # 50 ms of s16 mono, in bytes: what the helper asks for
    commands = {
        "helper": [helper_env + [helper, "record", "--out", os.path.join(work, "helper.wav"),
                                 "--rate", rate]],
        "ffmpeg": [["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                    "-f", "pulse", "-sample_rate", rate, "-channels", "1",
                    "-fragment_size", str(fragment), "-i", "virtmic",
                    "-f", "pulse", "-sample_rate", rate, "-channels", "1",
                    "-fragment_size", str(fragment), "-i", "speakers.monitor",
                    "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]",
                    "-c:a", "pcm_s16le", "-y", os.path.join(work, "ffmpeg.wav")]],
        # Raw s16 goes to standard output, redirected into a file by a shell that then
        # becomes parec.
        "parec": [["sh", "-c", 'exec parec "$@" >"$0"', os.path.join(work, f"parec{i}.raw"),
                   f"--device={d}", "--format=s16le", "--channels=1", f"--rate={rate}",
                   "--latency-msec=50", "--raw"]
                  for i, d in enumerate(["virtmic", "speakers.monitor"])],
        # The sink's monitor is the sink's node captured (stream.capture.sink).
        "pw-record": [["pw-record", f"--remote={work}/server/run/pipewire-0", f"--target={t}", f"--rate={rate}", "--channels=1",
                       "--format=s16", "--latency=50ms"] + p + [os.path.join(work, f"pw{i}.wav")]
                      for i, (t, p) in enumerate([("virtmic", []),
                                                  ("speakers", ["-P", "{ stream.capture.sink=true }"])])],
    }
    if baseline:
        commands["baseline"] = [helper_env + [baseline, "record", "--out",
                                              os.path.join(work, "baseline.wav"), "--rate", rate]]
    commands = {n: c for n, c in commands.items() if n == "helper" or n in peers}
    names = list(commands)
    cpu = {n: [] for n in names}
    total = {n: [] for n in names}
    rss = {n: [] for n in names}
    idle = []
    underruns = []
    print(f"-- {rate} Hz, {int(seconds)} s per run, {rounds} rounds")
    for k in range(rounds):
        s0 = server_cpu()
        time.sleep(seconds)
        idle.append(server_cpu() - s0)
        for j in range(len(names)):
            n = names[(j + k) % len(names)]
            c, m, s, outs = run_for(commands[n], seconds, stdout=(n == "helper"))
            cpu[n].append(c)
            total[n].append(c + s)
            rss[n].append(m)
            if n == "helper":
                result = [json.loads(l) for l in outs[0].splitlines() if '"result"' in l]
                underruns.append(result[0]["underrunFrames"] if result else "no result")
            print(f"   round {k + 1} {n:7s} CPU {c:6.2f} s  + server {s:5.2f} s  "
                  f"peak RSS {m:5.1f} MiB  (load {load():.1f})", flush=True)
    for n in names:
        print(f"{n:7s} CPU s       {stats(cpu[n])}")
        print(f"{n:7s} +server s   {stats(total[n])}")
        print(f"{n:7s} peak RSS MiB {stats(rss[n])}")
    print(f"server alone (tones only) s {stats(idle)}")
    for peer in names[1:]:
        print(f"helper / {peer:6s} CPU          {stats([h / p for h, p in zip(cpu['helper'], cpu[peer])])}")
        print(f"helper / {peer:6s} CPU + server {stats([h / p for h, p in zip(total['helper'], total[peer])])}")
    if "parec" in rss:
        print(f"helper / parec peak RSS    {stats([h / p for h, p in zip(rss['helper'], rss['parec'])])}")
    print(f"helper underrunFrames per run: {underruns}")

# Start to "recording" next to parec's start to its first byte, alternating.
ours, theirs = [], []
for i in range(starts):
    begin = time.monotonic()
    p = subprocess.Popen(helper_env + [helper, "record", "--out", os.path.join(work, "start.wav"),
                                       "--rate", "48000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    for line in p.stdout:
        if json.loads(line).get("state") == "recording":
            ours.append((time.monotonic() - begin) * 1000)
            break
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.close()
    p.wait(timeout=20)
    begin = time.monotonic()
    p = subprocess.Popen(["parec", "--device=virtmic", "--format=s16le", "--channels=1",
                          "--rate=48000", "--latency-msec=50", "--raw"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdout.read(1)
    theirs.append((time.monotonic() - begin) * 1000)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=20)
print(f"start to \"recording\" ms     {stats(ours)}  (goal < 60)")
print(f"parec start to first byte ms {stats(theirs)}")

# --help next to parec --version: CPU and peak RSS of the whole process.
def once(argv):
    argv, report = under_measure(argv)
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    c, m, _ = usage(report)
    return c * 1000, m
h, v = [], []
for i in range(max(starts, 5)):
    h.append(once([helper, "--help"]))
    v.append(once(["parec", "--version"]))
print(f"--help CPU ms                {stats([x[0] for x in h])}  (goal <= 5)")
print(f"--help peak RSS MiB          {stats([x[1] for x in h])}  (goal <= 4)")
print(f"parec --version CPU ms       {stats([x[0] for x in v])}")
print(f"parec --version peak RSS MiB {stats([x[1] for x in v])}")
EOF
  stop_pids
  rm -rf "$work"
  work=""
done
