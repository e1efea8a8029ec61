# Sourced by scripts that need a private PulseAudio, never the user's. Defines
#   start_private_pulse DIR   starts it with its state in DIR, appends its pid to the array
#                             `pids`, and exports PULSE_SERVER and PULSE_CLIENTCONFIG.
#   stop_pids                 stops everything in `pids`, newest first.
# Its layout: the default sink "speakers" (what a meeting plays to), and a virtual microphone
# "virtmic" (the default source) fed by whatever is played into the sink "micsink".
# QH_SINK_RATE sets the sinks' rate (48000). The sinks are made with norewinds=1 unless
# QH_SINK_REWINDS=1: a null sink that can rewind renders as far ahead as its players ask (2 s for
# paplay), the case of a recording that starts while something plays with a big buffer.
start_private_pulse() {
  local dir="$1"
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  local socket="$dir/run/native"
  local sink_args="rate=${QH_SINK_RATE:-48000} channels=2"
  [ "${QH_SINK_REWINDS:-0}" = 1 ] || sink_args+=" norewinds=1"
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speakers $sink_args
load-module module-null-sink sink_name=micsink $sink_args
load-module module-remap-source source_name=virtmic master=micsink.monitor channels=1
set-default-sink speakers
set-default-source virtmic
PA
  echo "autospawn = no" >"$dir/client.conf"
  # -n: only our configuration; no --system (that is the system-wide daemon, not wanted here).
  # As root PulseAudio warns that it is not meant to run as root, and runs.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run" \
    pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=file:"$dir/pulseaudio.log" &
  pids+=("$!")
  export PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf"
  unset PULSE_RUNTIME_PATH PIPEWIRE_REMOTE
  local _
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$dir/pulseaudio.log" >&2
  echo "PulseAudio did not start" >&2
  return 1
}

stop_pids() {
  local i
  # Newest first: the players go before the server they play to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
