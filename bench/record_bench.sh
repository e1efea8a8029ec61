#!/usr/bin/env bash
# Cost of a recording: records QH_BENCH_SECONDS (default 60) s at 48 kHz from a private
# PulseAudio (a 1 kHz tone in the virtual microphone, a 440 Hz tone playing to the default sink)
# and, in the same run, has ffmpeg capture the same microphone and monitor into one stereo WAV.
# Reports CPU seconds and peak RSS of both (/usr/bin/time -v), then the time from start to the
# "recording" event over QH_BENCH_STARTS (default 10) short recordings.
#
# Goals: at most half of ffmpeg's CPU, peak RSS under 12 MB, "recording" within 100 ms.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${QH_BENCH_SECONDS:-60}"
starts="${QH_BENCH_STARTS:-10}"
build="${QH_BENCH_BUILD:-$here/build/release}"
if [ ! -x "$build/src/helper/quillon-helper" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_BENCH=OFF >/dev/null
  cmake --build "$build" -j 4 --target quillon-helper
fi
helper="$build/src/helper/quillon-helper"

work="$(mktemp -d /tmp/quillon-bench.XXXXXX)"
# shellcheck source=scripts/private-pulse.sh
source "$here/scripts/private-pulse.sh"
pids=()
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT

# A private server, never the user's.
start_private_pulse "$work"

total=$((seconds + 30))
sox -n -r 48000 -c 2 -b 16 "$work/1k.wav" synth "$total" sine 1000 vol 0.5
sox -n -r 48000 -c 2 -b 16 "$work/440.wav" synth "$total" sine 440 vol 0.5
paplay --device=micsink "$work/1k.wav" &
pids+=("$!")
paplay --client-name=meeting "$work/440.wav" &
pids+=("$!")
sleep 0.5

# Both capture the same two devices at the same time.
mkfifo "$work/commands"
/usr/bin/time -v -o "$work/helper.time" "$helper" record --out "$work/helper.wav" --rate 48000 \
  <"$work/commands" >"$work/helper.events" 2>"$work/helper.err" &
helper_pid=$!
exec 3>"$work/commands"
/usr/bin/time -v -o "$work/ffmpeg.time" ffmpeg -nostdin -hide_banner -loglevel error \
  -f pulse -i virtmic -f pulse -i speakers.monitor \
  -filter_complex "[1:a]pan=mono|c0=0.5*c0+0.5*c1[s];[0:a][s]amerge=inputs=2[a]" \
  -map "[a]" -ar 48000 -c:a pcm_s16le -t "$seconds" -y "$work/ffmpeg.wav" &
ffmpeg_pid=$!
sleep "$seconds"
echo '{"cmd":"stop"}' >&3
wait "$helper_pid" || { echo "helper failed:"; cat "$work/helper.err"; exit 1; }
wait "$ffmpeg_pid" || { echo "ffmpeg failed"; exit 1; }
exec 3>&-

field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
report() {
  local name="$1" file="$2"
  local user sys rss
  user=$(field "$file" "User time (seconds)")
  sys=$(field "$file" "System time (seconds)")
  rss=$(field "$file" "Maximum resident set size (kbytes)")
  awk -v n="$name" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "%-15s CPU %6.2f s (user %.2f + sys %.2f), peak RSS %6.1f MB\n", n, u + s, u, s, r / 1024 }'
}
cpu() { awk -v u="$(field "$1" "User time (seconds)")" -v s="$(field "$1" "System time (seconds)")" 'BEGIN { print u + s }'; }

echo "recording $seconds s at 48 kHz, microphone + system audio into one stereo WAV"
report "quillon-helper" "$work/helper.time"
report "ffmpeg" "$work/ffmpeg.time"
awk -v h="$(cpu "$work/helper.time")" -v f="$(cpu "$work/ffmpeg.time")" \
  'BEGIN { if (f > 0) printf "helper CPU / ffmpeg CPU: %.2f (goal <= 0.50)\n", h / f }'
grep -q '"type":"result"' "$work/helper.events" || { echo "no result from the helper"; exit 1; }

# Start latency: from the exec to the "recording" line on standard output.
python3 - "$helper" "$work" "$starts" <<'EOF'
import json, os, subprocess, sys, time
helper, work, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for i in range(n):
    out = os.path.join(work, f"start{i}.wav")
    begin = time.monotonic()
    p = subprocess.Popen([helper, "record", "--out", out, "--rate", "48000"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in p.stdout:
        if json.loads(line).get("state") == "recording":
            times.append((time.monotonic() - begin) * 1000)
            break
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.close()
    p.wait(timeout=20)
times.sort()
print(f"start to \"recording\" over {len(times)} runs: median {times[len(times) // 2]:.1f} ms, "
      f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms (goal < 100 ms)")
EOF
