#!/usr/bin/env bash
# SHA-256 of a finished recording next to `openssl dgst -sha256`: one hash per process, as a
# recording does at its end, each process started fresh, the two alternating.
# The file (QH_BENCH_MIB MiB of random bytes, default 256, about 23 minutes of 48 kHz stereo)
# is read once first, so both hash from the page cache.
# Usage: bench/sha256.sh [build dir, default build/release] [rounds, default 9]
# Prints wall and CPU time of each process, and the time of our call alone (what a recording
# pays), with median, min and max, and the ratios per round.
# Goal: ours / openssl at most 1.0.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
rounds="${2:-9}"
mib="${QH_BENCH_MIB:-256}"
tool="$build/bench/sha256_tool"
measured="$build/bench/measured_run"
[ -x "$tool" ] && [ -x "$measured" ] ||
  { echo "build sha256_tool and measured_run first ($build/bench)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qh_sha256.XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/in.wav"
cat "$work/in.wav" >/dev/null

python3 - "$tool" "$measured" "$work" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time
tool, measured, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
path = os.path.join(work, "in.wav")
commands = {"ours": [tool, path], "openssl": ["openssl", "dgst", "-sha256", "-r", path]}
wall = {n: [] for n in commands}
call = []
cpu = {n: [] for n in commands}
digests = {}
for k in range(rounds):
    order = list(commands) if k % 2 == 0 else list(commands)[::-1]
    for n in order:
        report = os.path.join(work, "usage.txt")
        begin = time.monotonic()
        run = subprocess.run([measured, report] + commands[n], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True)
        wall[n].append((time.monotonic() - begin) * 1000)
        out = run.stdout.decode()
        if n == "ours":
            call.append(float(run.stderr.decode().split()[0]))
        with open(report) as f:
            utime, stime, _, _ = (int(x) for x in f.read().split())
        cpu[n].append((utime + stime) / 1000)
        digests.setdefault(n, out.split()[0])
if digests["ours"] != digests["openssl"]:
    sys.exit(f"digests differ: {digests}")
def stats(v, digits=1):
    v = sorted(v)
    return (f"median {statistics.median(v):7.{digits}f}  min {v[0]:7.{digits}f}  "
            f"max {v[-1]:7.{digits}f}")
for n in commands:
    print(f"{n:8s} wall ms {stats(wall[n])}   CPU ms {stats(cpu[n])}")
print(f"ours, the call alone   {stats(call)}")
ratio = lambda a, b: [x / y for x, y in zip(a, b)]
print(f"ours call / openssl process wall  {stats(ratio(call, wall['openssl']), 3)}  (goal <= 1.0)")
print(f"ours / openssl process wall {stats(ratio(wall['ours'], wall['openssl']), 3)}  ")
print(f"ours / openssl process CPU   {stats(ratio(cpu['ours'], cpu['openssl']), 3)}")
print(f"load average {os.getloadavg()[0]:.1f}")
PY
