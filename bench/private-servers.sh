# Sourced by the bench scripts that need a private sound server, never the user's. Defines
#   start_private_server KIND DIR   KIND pulseaudio or pipewire; state in DIR. Appends the pids
#                                   to `pids`, exports PULSE_SERVER and PULSE_CLIENTCONFIG, and
#                                   sets `server_pids` to the processes that do the server's
#                                   work (their CPU counts with the client's).
#   stop_pids                       stops everything in `pids`, newest first.
#   cpu_ticks PID...                user + system clock ticks of the processes so far.
#   need_programs PROGRAM...        exits with a word unless every PROGRAM can be run.
#   stop_all_and_remove_work        stop_pids, then removes the folder `$work` (when set): the
#                                   EXIT trap of a script whose servers keep their state there.
#   play_tones RATE SECONDS DIR     a 1 kHz tone into the virtual microphone and a 440 Hz one
#                                   to the default sink (client "meeting"), SECONDS long at
#                                   RATE, their files in DIR; appends the players to `pids`.
#   start_private_xvfb SIZE DIR     an Xvfb of SIZE (WIDTHxHEIGHT) with its log in DIR; appends
#                                   it to `pids` and exports DISPLAY.
#   start_paint PAINT DIR           the test painter qh_x_paint (PAINT) on that display, fed
#                                   through a pipe on fd 7 (close it before stop_pids); sets
#                                   `paint_pid`. paint_cmd LINE sends it a command and waits
#                                   for its answer.
# Both servers get the layout of scripts/private-pulse.sh: the default sink "speakers", and the
# default source "virtmic" (mono) fed by whatever is played into the sink "micsink", at
# QH_SINK_RATE (48000).
here_servers="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/private-pulse.sh
source "$here_servers/scripts/private-pulse.sh"

start_private_pipewire() {
  local dir="$1"
  mkdir -p "$dir/run/pulse" "$dir/home" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d" "$dir/data" "$dir/state"
  chmod 700 "$dir/run"
  # Only the null sinks made below: no real devices.
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$dir/config/wireplumber/main.lua.d/90-bench.lua"
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/90-bench.lua"
  echo "autospawn = no" >"$dir/client.conf"
  local -a env=(XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run"
    PULSE_RUNTIME_PATH="$dir/run/pulse" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config"
    XDG_DATA_HOME="$dir/data" XDG_STATE_HOME="$dir/state"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  env "${env[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    >"$dir/dbus.log" 2>&1 &
  pids+=("$!")
  local _
  for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  env "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  pids+=("$!")
  server_pids=("$!")
  for _ in $(seq 50); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.1; done
  env "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  pids+=("$!")
  server_pids+=("$!")
  env "${env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  pids+=("$!")
  server_pids+=("$!")
  export PULSE_SERVER="unix:$dir/run/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf"
  unset PULSE_RUNTIME_PATH PIPEWIRE_REMOTE
  for _ in $(seq 150); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || { echo "PipeWire did not start; logs in $dir" >&2; return 1; }
  pactl load-module module-null-sink sink_name=speakers rate="${QH_SINK_RATE:-48000}" channels=2 >/dev/null
  pactl load-module module-null-sink sink_name=micsink rate="${QH_SINK_RATE:-48000}" channels=2 >/dev/null
  for _ in $(seq 50); do
    pactl list short sources | grep -q 'micsink.monitor' && break
    sleep 0.1
  done
  pactl load-module module-remap-source source_name=virtmic master=micsink.monitor channels=1 \
    >/dev/null
  for _ in $(seq 50); do
    pactl list short sources | grep -q $'\tvirtmic\t' && break
    sleep 0.1
  done
  # WirePlumber applies the defaults a moment later.
  for _ in $(seq 50); do
    pactl set-default-sink speakers
    pactl set-default-source virtmic
    [ "$(pactl get-default-sink)" = speakers ] && [ "$(pactl get-default-source)" = virtmic ] &&
      return 0
    sleep 0.1
  done
  echo "PipeWire did not take the default devices; logs in $dir" >&2
  return 1
}

start_private_server() {
  case "$1" in
    pulseaudio)
      start_private_pulse "$2"
      server_pids=("${pids[-1]}")
      ;;
    pipewire) start_private_pipewire "$2" ;;
    *) echo "unknown server $1 (pulseaudio or pipewire)" >&2; return 1 ;;
  esac
}

cpu_ticks() {
  local total=0 pid stat
  for pid in "$@"; do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
    # Fields after the command name (which may hold spaces): utime is the 12th, stime the 13th.
    stat="${stat##*) }"
    read -r -a f <<<"$stat"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

play_tones() {
  local rate="$1" seconds="$2" dir="$3"
  sox -n -r "$rate" -c 2 -b 16 "$dir/1k.wav" synth "$seconds" sine 1000 vol 0.5
  sox -n -r "$rate" -c 2 -b 16 "$dir/440.wav" synth "$seconds" sine 440 vol 0.5
  paplay --device=micsink "$dir/1k.wav" &
  pids+=("$!")
  paplay --client-name=meeting "$dir/440.wav" &
  pids+=("$!")
  sleep 1
}

start_private_xvfb() {
  local number
  exec 5<> <(:)
  Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 "$1x24" >"$2/xvfb.log" 2>&1 &
  pids+=("$!")
  read -r -t 20 number <&5 || { echo "Xvfb did not start; log in $2" >&2; return 1; }
  exec 5>&-
  export DISPLAY=":$number"
}

start_paint() {
  paint_out="$2/paint.out"
  mkfifo "$2/paint.in"
  "$1" <"$2/paint.in" >"$paint_out" 2>&1 &
  paint_pid=$!
  pids+=("$paint_pid")
  exec 7>"$2/paint.in"
  local _
  for _ in $(seq 100); do grep -q ready "$paint_out" 2>/dev/null && return 0; sleep 0.1; done
  echo "qh_x_paint did not start" >&2
  return 1
}

paint_cmd() {
  local before _
  before=$(grep -c . "$paint_out" || true)
  echo "$1" >&7
  for _ in $(seq 200); do
    [ "$(grep -c . "$paint_out" || true)" -gt "$before" ] && return 0
    sleep 0.05
  done
  echo "qh_x_paint did not answer $1" >&2
  return 1
}

need_programs() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 1; }
  done
}

stop_all_and_remove_work() {
  stop_pids
  [ -z "${work:-}" ] || rm -rf "$work"
}
