#!/bin/bash
# Wayland screen recording cost: `quillon-helper record --video-target screen` through the
# desktop portal and PipeWire, next to the same recording made by GStreamer on the same portal
# stream (pipewiresrc ! videoconvert ! x264enc speed-preset=veryfast, the helper's bitrate and
# key-frame interval, no B-frames, High profile, into MP4). Both run in the same session on the
# tests' private headless Wayland desktop (1920x1080, sway with pixman, the patched wlroots
# portal backend) with an animated Wayland client filling the screen at 30 pictures a second,
# alternating, RUNS times each, SECONDS_PER_RUN seconds each, at 30 pictures a second.
# The helper also records its audio (WAV and AAC, against a private PulseAudio); GStreamer
# encodes video only. CPU is user + system time of the measured process alone (the compositor
# and the portal serve both alike), RSS its peak. Reported: medians with min and max, and the
# ratio helper / GStreamer of the medians.
#
# Usage: bench/portal_video_bench.sh [build-dir]   env: SECONDS_PER_RUN (60), RUNS (3)
set -euo pipefail
build=${1:-build/normal}
seconds=${SECONDS_PER_RUN:-60}
runs=${RUNS:-3}
fps=30
kbps=3750  # the helper's bitrate for 1920x1080 at 30 fps (1080p quality)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/private-servers.sh
source "$here/private-servers.sh"
helper="$build/src/helper/quillon-helper"
desktop="$build/bench/wayland_desktop_tool"
cast="$build/bench/portal_cast_tool"
client="$build/tests/qh_animated_client"
for f in "$helper" "$desktop" "$cast" "$client"; do
  [ -x "$f" ] || { echo "no $f; build it first" >&2; exit 1; }
done
gst-inspect-1.0 x264enc >/dev/null 2>&1 || { echo "GStreamer's x264enc is missing" >&2; exit 1; }

need_programs pulseaudio pactl gst-launch-1.0 ffprobe /usr/bin/time
dir=$(mktemp -d "${TMPDIR:-/tmp}/qh_portal_bench.XXXXXX")
pids=()
desktop_pid=
cleanup() {
  stop_pids
  exec 8>&- 2>/dev/null || true  # ends the desktop tool's input: it stops the desktop
  if [ -n "$desktop_pid" ]; then
    for _ in $(seq 100); do kill -0 "$desktop_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$desktop_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
start_private_pulse "$dir/pulse"

mkfifo "$dir/desktop.in"
"$desktop" 1920x1080 <"$dir/desktop.in" >"$dir/desktop.out" 2>"$dir/desktop.err" &
desktop_pid=$!
exec 8>"$dir/desktop.in"
for _ in $(seq 200); do grep -qx ready "$dir/desktop.out" 2>/dev/null && break; sleep 0.05; done
grep -qx ready "$dir/desktop.out" || { cat "$dir/desktop.err" >&2; exit 1; }
set -a
# shellcheck disable=SC1090
. <(grep = "$dir/desktop.out")
set +a

"$client" wayland --fps "$fps" --size 1920x1080 >"$dir/client.out" 2>&1 8>&- &
pids+=("$!")
for _ in $(seq 100); do grep -q ready "$dir/client.out" && break; sleep 0.05; done

# Something to hear, so the helper encodes real audio.
sox -n -r 48000 -c 2 "$dir/tone.wav" synth 3600 sine 440 vol 0.3 2>/dev/null ||
  ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3600" -ac 2 "$dir/tone.wav"
paplay -d micsink "$dir/tone.wav" 8>&- &
pids+=("$!")

frames_of() { ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 "$1" 2>/dev/null || echo 0; }

run_helper() {  # run -> "cpu_s rss_kb pictures"
  local out="$dir/h.$1"
  mkfifo "$out.in"
  /usr/bin/time -f "%U %S %M" -o "$out.time" "$helper" record --out "$out.wav" --rate 48000 \
    --video-out "$out.mp4" --video-target screen --video-fps "$fps" \
    <"$out.in" >"$out.events" 2>"$out.err" 8>&- &
  local pid=$!
  exec 6>"$out.in"
  sleep "$seconds"
  echo '{"cmd":"stop"}' >&6
  exec 6>&-
  wait "$pid" || true
  grep -q '"state":"recording","target":"screen"' "$out.events" ||
    { echo "the helper recorded no screen:" >&2; cat "$out.err" >&2; exit 1; }
  awk -v f="$(frames_of "$out.mp4")" '{ printf "%.2f %d %d\n", $1 + $2, $3, f }' "$out.time"
  rm -f "$out.wav" "$out.mp4"
}

run_gst() {  # run -> "cpu_s rss_kb pictures"
  local out="$dir/g.$1"
  timeout -s INT "$seconds" "$cast" gst-launch-1.0 -q -e pipewiresrc fd={fd} path={node} \
    ! "video/x-raw,max-framerate=$fps/1" ! videoconvert ! video/x-raw,format=I420 \
    ! x264enc speed-preset=veryfast bitrate="$kbps" key-int-max=$((2 * fps)) bframes=0 \
    ! video/x-h264,profile=high ! mp4mux ! filesink location="$out.mp4" >"$out.cpu" 2>"$out.err" 8>&- ||
    true
  [ -s "$out.cpu" ] || { echo "GStreamer did not run:" >&2; cat "$out.err" >&2; exit 1; }
  awk -v f="$(frames_of "$out.mp4")" '{ printf "%.2f %d %d\n", $1, $2, f }' "$out.cpu"
  rm -f "$out.mp4"
}

# shellcheck source=bench/stats.sh
source "$here/stats.sh"

echo "portal video bench: ${seconds} s per run, $runs runs each, 1920x1080 at $fps fps, $kbps kbps"
: >"$dir/helper.txt"
: >"$dir/gst.txt"
for i in $(seq "$runs"); do
  run_helper "$i" >>"$dir/helper.txt"
  run_gst "$i" >>"$dir/gst.txt"
done
hc=$(field 1 "$dir/helper.txt" | median)
gc=$(field 1 "$dir/gst.txt" | median)
echo "helper    CPU s $(column_stats 1 "$dir/helper.txt")  peak RSS kB $(column_stats 2 "$dir/helper.txt")  pictures $(column_stats 3 "$dir/helper.txt")"
echo "GStreamer CPU s $(column_stats 1 "$dir/gst.txt")  peak RSS kB $(column_stats 2 "$dir/gst.txt")  pictures $(column_stats 3 "$dir/gst.txt")"
awk -v h="$hc" -v g="$gc" 'BEGIN { printf "CPU ratio helper/GStreamer (medians): %.3f (goal: at most 0.8)\n", (g > 0 ? h / g : 0) }'
