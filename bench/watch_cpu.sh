#!/bin/bash
# CPU of `quillon-helper watch` at the default interval, extrapolated to one hour.
#
# Runs the helper against a private PulseAudio and a private Xvfb (never the user's), for
# SECONDS seconds in each of two states: nobody recording, and one parec recording the virtual
# microphone. CPU is the helper's own, summed over all its threads from /proc/PID/task/*/schedstat
# (nanoseconds), counted from its first event to the stop.
# Usage: bench/watch_cpu.sh [build-dir] [seconds]   (defaults ./build, 60)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
helper="$build/src/helper/quillon-helper"
[ -x "$helper" ] || { echo "no $helper; build it first" >&2; exit 1; }
for p in pulseaudio parec Xvfb; do
  command -v "$p" >/dev/null || { echo "$p not found" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/qh_watch_cpu.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# Nothing here may reach the user's session.
unset PULSE_SERVER PULSE_RUNTIME_PATH PULSE_COOKIE DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PULSE_CLIENTCONFIG="$dir/client.conf"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
export PULSE_SERVER="unix:$dir/native"

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  -L "module-null-sink sink_name=micsink" \
  -L "module-remap-source source_name=virtmic master=micsink.monitor" \
  -L "module-null-sink sink_name=speakers" >"$dir/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source virtmic
pactl set-default-sink speakers

exec 5<> <(:)  # a descriptor for Xvfb to write its display number to
Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 1280x800x24 >"$dir/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 number <&5
export DISPLAY=":$number"

task_ns() {  # CPU nanoseconds of all threads of pid $1
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" || continue
    total=$((total + ns))
  done
  echo "$total"
}

measure() {  # $1: label
  local fifo="$dir/stdin.$1" out="$dir/out.$1"
  mkfifo "$fifo"
  "$helper" watch <"$fifo" >"$out" 2>"$dir/err.$1" &
  local pid=$!
  exec 6>"$fifo"
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
  local start end
  start=$(task_ns "$pid")
  sleep "$seconds"
  end=$(task_ns "$pid")
  echo '{"cmd":"stop"}' >&6
  exec 6>&-
  wait "$pid"
  awk -v label="$1" -v ns=$((end - start)) -v s="$seconds" -v lines="$(wc -l <"$out")" 'BEGIN {
    printf "%-10s %6.2f ms CPU in %d s -> %7.1f ms per hour, %.4f%% of one core (%d events)\n",
      label, ns / 1e6, s, ns / 1e6 * 3600 / s, ns / (s * 1e9) * 100, lines
  }'
}

measure idle
parec --device=virtmic "$dir/rec.raw" 2>/dev/null &
pids+=($!)
sleep 1
measure recording
