#!/usr/bin/env bash
# The first moments of a recording, on private sound servers (never the user's): whether both
# channels carry the sound from the WAV's first 150 ms when the sources were already sounding.
#
# For each server, sink rate and recording rate: a 1 kHz tone plays into the virtual microphone
# and a 440 Hz tone to the default sink, both through paplay with its default buffering (2 s,
# which lets a PulseAudio null sink render that far ahead: its sinks here can rewind, as
# module-null-sink's are by default). Then QH_CHECK_RUNS recordings in a row, each stopped
# QH_CHECK_SECONDS after the helper started. A recording began with a hole when a channel's
# first 10 ms block at half the tone's level or more starts at 150 ms or later, or when the
# result counts underrun frames.
#
# Usage: bench/start_check.sh [build dir, default build/normal]
# Env: QH_CHECK_RUNS (20), QH_CHECK_SECONDS (2.5), QH_CHECK_SERVERS ("pulseaudio pipewire"),
#      QH_CHECK_SINK_RATES ("44100 48000"), QH_CHECK_RATES ("16000 48000").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
runs="${QH_CHECK_RUNS:-20}"
seconds="${QH_CHECK_SECONDS:-2.5}"
servers="${QH_CHECK_SERVERS:-pulseaudio pipewire}"
sink_rates="${QH_CHECK_SINK_RATES:-44100 48000}"
rates="${QH_CHECK_RATES:-16000 48000}"
helper="$build/src/helper/quillon-helper"
[ -x "$helper" ] || { echo "no helper at $helper (build it first)" >&2; exit 1; }
# shellcheck source=bench/private-servers.sh
source "$here/bench/private-servers.sh"
need_programs paplay sox python3
work=""
pids=()
trap stop_all_and_remove_work EXIT

echo "server      sink rate  rate   holes  first sound mic/system, max (ms)"
for server in $servers; do
  for sink_rate in $sink_rates; do
    work="$(mktemp -d /tmp/quillon-start.XXXXXX)"
    pids=()
    QH_SINK_RATE="$sink_rate" QH_SINK_REWINDS=1 start_private_server "$server" "$work/server"
    play_tones "$sink_rate" 3600 "$work"
    for rate in $rates; do
      printf '%-11s %-10s %-6s ' "$server" "$sink_rate" "$rate"
      python3 - "$helper" "$work" "$rate" "$runs" "$seconds" <<'EOF'
import json, math, struct, subprocess, sys, time, wave

helper, work, rate, runs, seconds = sys.argv[1:6]
rate, runs, seconds = int(rate), int(runs), float(seconds)
tone_rms = 0.5 / math.sqrt(2)

def first_sound_ms(samples, r):
    block = r // 100
    for at in range(0, len(samples) - block + 1, block):
        chunk = samples[at:at + block]
        if math.sqrt(sum(x * x for x in chunk) / block) >= tone_rms / 2:
            return 1000 * at / r
    return math.inf

holes, firsts = 0, []
for i in range(runs):
    out = f"{work}/run{i}.wav"
    child = subprocess.Popen([helper, "record", "--out", out, "--rate", str(rate)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    time.sleep(seconds)
    child.stdin.write('{"cmd":"stop"}\n')
    child.stdin.close()
    lines = child.stdout.read().splitlines()
    child.wait(timeout=30)
    result = next(json.loads(l) for l in lines if '"type":"result"' in l)
    with wave.open(out) as w:
        r = w.getframerate()
        data = w.readframes(w.getnframes())
    pcm = struct.unpack(f"<{len(data) // 2}h", data)
    left = [x / 32768 for x in pcm[0::2]]
    right = [x / 32768 for x in pcm[1::2]]
    mic, system = first_sound_ms(left, r), first_sound_ms(right, r)
    underrun = result["underrunFrames"]["mic"] + result["underrunFrames"]["system"]
    if mic >= 150 or system >= 150 or underrun > 0:
        holes += 1
    firsts.append((mic, system))
print(f"{holes:>2}/{runs}  {max(f[0] for f in firsts):.0f}/{max(f[1] for f in firsts):.0f}")
EOF
    done
    stop_pids
    rm -rf "$work"
    work=""
  done
done
