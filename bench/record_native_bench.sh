#!/usr/bin/env bash
# What a recording on PipeWire would cost with PipeWire's own stream API for its audio, next to
# two pw-record and to the helper, on a private PipeWire (never the user's).
#
# A 1 kHz tone plays into the virtual microphone and a 440 Hz tone to the default sink. Each
# round runs every variant below once, one after the other in an order that turns every round,
# each for QH_BENCH_SECONDS, stopped with SIGINT, one run per process as a user would:
#   pw-record     two pw-record, s16 mono at R, 50 ms, the microphone and the sink's output
#   helper        quillon-helper record --rate R (pulse protocol, through pipewire-pulse)
#   native...     bench/pw_capture_probe: two pw_streams in the devices' format feeding the
#                 recorder's resampler and session, which write the same stereo WAV; no libpulse
#   pulse+native... bench/pw_capture_probe_pulse: the same, with the helper's pulse control
#                 connection kept (connected, subscribed, listened to)
# The variants' suffixes: -rt handles the buffers on PipeWire's data thread, -lean uses a client
# configuration with only the native protocol, client-node and adapter modules (-nodbus: and
# support.dbus off, so that libdbus is not loaded), -null none at
# all (the modules loaded by the probe), -rtconf PipeWire's client-rt.conf, -pwrate asks the
# streams for R (PipeWire converts in the client, as pw-record does) rather than converting the
# device's rate in the recorder's resampler, -sum only sums the samples (no session, no WAV),
# -filter uses a pw_filter (a float port per channel, no converter in the client), whose ports
# the probe links to the devices' itself (the session manager links no filter).
# CPU is user + system time of the process (bench/measured_run's wait4 rusage), and that plus
# the server processes' (pipewire, wireplumber, pipewire-pulse: their threads' schedstat run
# time) over the same run; each run's ratio is to the pw-record run of its round. Peak RSS is the
# largest process's; "recording" is the time from the start to the line
# {"type":"state","state":"recording"} (both streams delivered and the WAV's clock started).
#
# Usage: bench/record_native_bench.sh [build dir, default build/release]
# Env: QH_BENCH_SECONDS (20), QH_BENCH_ROUNDS (5), QH_BENCH_RATES ("48000 16000"),
#      QH_BENCH_VARIANTS (names from the table below; default all of a rate).
# Goal (for the helper on PipeWire): CPU with the server's at most 0.9x two pw-record, peak RSS
# at most 10 MiB.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
seconds="${QH_BENCH_SECONDS:-20}"
rounds="${QH_BENCH_ROUNDS:-5}"
rates="${QH_BENCH_RATES:-48000 16000}"
variants="${QH_BENCH_VARIANTS:-}"
targets=(quillon-helper measured_run pw_capture_probe pw_capture_probe_pulse)
if [ ! -x "$build/bench/pw_capture_probe_pulse" ] || [ ! -x "$build/src/helper/quillon-helper" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_BENCH=ON >/dev/null
  cmake --build "$build" -j 4 --target "${targets[@]}"
fi
# shellcheck source=bench/private-servers.sh
source "$here/bench/private-servers.sh"
need_programs pw-record paplay sox python3
work="$(mktemp -d /tmp/quillon-native.XXXXXX)"
pids=()
trap stop_all_and_remove_work EXIT
start_private_server pipewire "$work/server"
play_tones 48000 $((rounds * 40 * (seconds + 3) + 120)) "$work"
# Only what a capture stream needs; the second also without the D-Bus support library.
for conf in "lean:" "lean-nodbus:support.dbus = false"; do
  cat >"$work/${conf%%:*}.conf" <<EOF
context.properties = { log.level = 0 ${conf#*:} }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
]
EOF
done
echo "== pipewire $(pipewire --version | sed -n 's/.*Linked with //p') ($(uptime | sed 's/.*load/load/'))"
PYTHONPATH="$here/bench" python3 - "$build" "$work" "$seconds" "$rounds" "$rates" "$variants" "${server_pids[@]}" <<'EOF'
import os, signal, statistics, subprocess, sys, threading, time
from server_cpu import server_cpu as cpu_of

build, work, seconds, rounds, rates, wanted = sys.argv[1:7]
seconds, rounds = float(seconds), int(rounds)
server_pids = [int(p) for p in sys.argv[7:]]
helper = f"{build}/src/helper/quillon-helper"
measured = f"{build}/bench/measured_run"
native = f"{build}/bench/pw_capture_probe"
pulse_native = f"{build}/bench/pw_capture_probe_pulse"
remote = f"{work}/server/run/pipewire-0"

def server_cpu():
    return cpu_of(server_pids)

def run_for(commands):
    """Starts the commands together, SIGINTs them after `seconds`; returns (CPU s, server CPU s,
    peak RSS MiB of the largest, ms to the "recording" line or None)."""
    s0 = server_cpu()
    err = open(os.path.join(work, "stderr.txt"), "ab")
    reports = [os.path.join(work, f"usage{i}.txt") for i in range(len(commands))]
    begin = time.monotonic()
    procs = [subprocess.Popen([measured, r] + c, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=err) for c, r in zip(commands, reports)]
    started = []
    def read(p):
        for line in p.stdout:
            if b'"state":"recording"' in line and not started:
                started.append((time.monotonic() - begin) * 1000)
    readers = [threading.Thread(target=read, args=(p,)) for p in procs]
    for t in readers:
        t.start()
    time.sleep(seconds)
    for p in procs:
        p.send_signal(signal.SIGINT)
    cpu, rss = 0.0, 0.0
    for p, c, r in zip(procs, commands, reports):
        p.stdin.close()
        p.wait()
        with open(r) as f:
            utime, stime, maxrss, status = (int(x) for x in f.read().split())
        # pw-record ends a run stopped by SIGINT with 1, its file complete.
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) not in ((0, 1) if "pw-record" in c[0] else (0,)):
            sys.exit(f"{c} failed ({status}); see {work}/stderr.txt")
        cpu += (utime + stime) / 1e6
        rss = max(rss, maxrss / 1024)
    for t in readers:
        t.join()
    return cpu, server_cpu() - s0, rss, (started[0] if started else None)

def stats(values, digits=2):
    v = sorted(x for x in values if x is not None)
    if not v:
        return "-"
    return f"{statistics.median(v):.{digits}f} [{v[0]:.{digits}f}, {v[-1]:.{digits}f}]"

lean = os.path.join(work, "lean.conf")
nodbus = os.path.join(work, "lean-nodbus.conf")
for rate in rates.split():
    r = int(rate)
    wav = lambda name: ["--out", os.path.join(work, f"{name}.wav"), "--rate", rate]
    probe = lambda exe, name, *extra: [[exe, "--remote", remote] + wav(name) + list(extra)]
    table = {
        "pw-record": [["pw-record", f"--remote={remote}", f"--target={t}", f"--rate={rate}",
                       "--channels=1", "--format=s16", "--latency=50ms"] + p +
                      [os.path.join(work, f"pw{i}.wav")]
                      for i, (t, p) in enumerate([("virtmic", []),
                                                  ("speakers", ["-P", "{ stream.capture.sink=true }"])])],
        "helper": [[helper, "record"] + wav("helper")],
        "native": probe(native, "n"),
        "native-rt": probe(native, "n", "--rt"),
        "native-rtconf": probe(native, "n", "--rt", "--config", "client-rt.conf"),
        "native-lean-rt": probe(native, "n", "--rt", "--config", lean),
        "native-null-rt": probe(native, "n", "--rt", "--config", "null"),
        "native-sum-rt": [[native, "--remote", remote, "--sum", "--rt"]],
        "pulse+native-rt": probe(pulse_native, "p", "--rt"),
        "pulse+native-lean-rt": probe(pulse_native, "p", "--rt", "--config", lean),
        "native-nodbus-rt": probe(native, "n", "--rt", "--config", nodbus),
        "native-filter-nodbus-rt": probe(native, "n", "--rt", "--filter", "--config", nodbus),
        "pulse+native-filter-nodbus-rt": probe(pulse_native, "p", "--rt", "--filter", "--config",
                                               nodbus),
        "pulse+native-nodbus-rt": probe(pulse_native, "p", "--rt", "--config", nodbus),
    }
    if r != 48000:
        table.update({
            "native-pwrate-rt": probe(native, "n", "--rt", "--stream-rate", rate),
            "native-pwrate-lean-rt": probe(native, "n", "--rt", "--config", lean, "--stream-rate", rate),
            "pulse+native-pwrate-lean-rt": probe(pulse_native, "p", "--rt", "--config", lean,
                                                 "--stream-rate", rate),
            "native-pwrate-nodbus-rt": probe(native, "n", "--rt", "--config", nodbus,
                                             "--stream-rate", rate),
            "pulse+native-pwrate-nodbus-rt": probe(pulse_native, "p", "--rt", "--config", nodbus,
                                                   "--stream-rate", rate),
        })
    names = [n for n in table if not wanted or n in wanted.split()]
    if "pw-record" not in names:
        names.insert(0, "pw-record")
    res = {n: [] for n in names}
    idle = []
    print(f"-- {rate} Hz, {int(seconds)} s per run, {rounds} rounds", flush=True)
    for k in range(rounds):
        s0 = server_cpu()
        time.sleep(seconds)
        idle.append(server_cpu() - s0)
        for j in range(len(names)):
            n = names[(j + k) % len(names)]
            res[n].append(run_for(table[n]))
            c, s, m, st = res[n][-1]
            print(f"   round {k + 1} {n:28s} CPU {c:6.3f} s + server {s:6.3f} s  peak RSS "
                  f"{m:5.1f} MiB  recording {st if st is None else round(st)} ms  "
                  f"(load {os.getloadavg()[0]:.1f})", flush=True)
    print(f"server alone (tones only) s {stats(idle, 3)}")
    peer = res["pw-record"]
    print(f"{'variant':28s} {'CPU s':22s} {'+server s':22s} {'x pw-record':20s} "
          f"{'+server x pw-record':20s} {'peak RSS MiB':20s} recording ms")
    for n in names:
        rows = res[n]
        print(f"{n:28s} {stats([x[0] for x in rows], 3):22s} {stats([x[0] + x[1] for x in rows], 3):22s} "
              f"{stats([x[0] / p[0] for x, p in zip(rows, peer)]):20s} "
              f"{stats([(x[0] + x[1]) / (p[0] + p[1]) for x, p in zip(rows, peer)]):20s} "
              f"{stats([x[2] for x in rows]):20s} {stats([x[3] for x in rows], 0)}", flush=True)
EOF
