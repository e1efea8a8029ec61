#!/usr/bin/env bash
# Builds the helper and runs its main job: a real ~10 s recording of the microphone and the
# system audio into one stereo WAV, then prints the event stream and a summary of the file.
#
# With a reachable sound server (pactl info works in this environment) it records that server's
# default source and sink. Otherwise it starts a private PulseAudio with a virtual microphone and
# plays two synthetic voices: one into the microphone, one as a "meeting" application.
#
#   QH_SECONDS=10   length of the recording
#   QH_OUT=path     where the WAV goes (default: a fresh temporary folder)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
seconds="${QH_SECONDS:-10}"
work="$(mktemp -d /tmp/quillon-main-job.XXXXXX)"
out="${QH_OUT:-$work/meeting.wav}"

log() { echo "== $*" >&2; }

# The release preset (build/release); a warning of another compiler release must not stop the job.
# Quiet: the build's lines go to a log, shown only when the build fails.
build_log="$work/build.log"
log "building the helper (log: $build_log)"
if ! { cmake --preset release -DQH_BENCH=OFF -DQH_WERROR=OFF &&
  cmake --build build/release -j "$(nproc)" --target quillon-helper; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "the build failed; its log is $build_log" >&2
  exit 1
fi
helper="$here/build/release/src/helper/quillon-helper"

# shellcheck source=scripts/private-pulse.sh
source "$here/scripts/private-pulse.sh"
pids=()
cleanup() {
  stop_pids
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  log "recording the sound server of this session ($(pactl info | sed -n 's/^Server Name: //p'))"
else
  log "no sound server reachable: starting a private PulseAudio with synthetic meeting audio"
  start_private_pulse "$work"

  # Two voices, each repeated to outlast the recording.
  espeak-ng -v en-us -s 150 -w "$work/me.wav" \
    "Hello everyone, this is the microphone. Let us go through the agenda for today's meeting."
  espeak-ng -v en-gb+f3 -s 140 -w "$work/them.wav" \
    "Thanks for joining. This voice comes from the meeting application, on the other side of the call."
  sox "$work/me.wav" "$work/me-long.wav" repeat $((seconds / 2 + 2))
  sox "$work/them.wav" "$work/them-long.wav" pad 1.5 0 repeat $((seconds / 2 + 2))
  paplay --device=micsink --client-name=microphone "$work/me-long.wav" &
  pids+=("$!")
  paplay --client-name=meeting --property=application.name=meeting \
    --property=application.id=org.example.meeting "$work/them-long.wav" &
  pids+=("$!")
  sleep 0.5
fi

log "recording $seconds s into $out"
mkfifo "$work/commands"
"$helper" record --out "$out" --rate 48000 <"$work/commands" >"$work/events.jsonl" \
  2>"$work/diagnostics.log" &
helper_pid=$!
trap "" PIPE
exec 3>"$work/commands"
sleep "$seconds"
echo '{"cmd":"stop"}' >&3 || true
status=0
for _ in $(seq 150); do
  kill -0 "$helper_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$helper_pid" 2>/dev/null; then
  echo "the helper did not stop within 15 s" >&2
  kill "$helper_pid" || true
fi
wait "$helper_pid" || status=$?
exec 3>&-

echo "--- diagnostics (stderr)"
cat "$work/diagnostics.log"
echo "--- events (stdout)"
grep -v '"type":"levels"' "$work/events.jsonl" || true
levels=$(grep -c '"type":"levels"' "$work/events.jsonl" || true)
echo "($levels levels events; the last: $(grep '"type":"levels"' "$work/events.jsonl" | tail -1))"
echo "--- exit code: $status"
if [ "$status" != 0 ] || [ ! -s "$out" ]; then exit 1; fi

echo "--- $out"
echo "duration: $(soxi -D "$out") s, channels: $(soxi -c "$out"), rate: $(soxi -r "$out") Hz, samples: $(soxi -s "$out")"
for ch in 1 2; do
  name=$([ "$ch" = 1 ] && echo "left (microphone)" || echo "right (system audio)")
  rms=$(sox "$out" -n remix "$ch" stat 2>&1 | sed -n 's/^RMS     amplitude: *//p')
  db=$(awk -v r="$rms" 'BEGIN { if (r > 0) printf "%.1f", 20 * log(r) / log(10); else print "-inf" }')
  echo "$name: RMS $rms ($db dBFS)"
done
