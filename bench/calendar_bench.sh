#!/usr/bin/env bash
# Times the calendar subcommand from process start to its line, from iCalendar files and from a
# private Evolution Data Server holding the same 500 events with 100 attendees each, then runs
# the in-process calendar benchmarks (BM_Calendar*) against both.
# Usage: calendar_bench.sh [build dir, default build/normal] [runs, default 10]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
runs="${2:-10}"
helper="$build/src/helper/quillon-helper"
bench="$build/bench/qh_bench"
for f in "$helper" "$bench" /usr/libexec/evolution-source-registry \
         /usr/libexec/evolution-calendar-factory; do
  [ -x "$f" ] || { echo "missing $f"; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export QH_BENCH_CALENDAR_DIR="$work/ics"
"$bench" --benchmark_filter='BM_CalendarFromIcsFiles|BM_CalendarMatchAndLineOnly|BM_CalendarSteps'

# A private session: bus, HOME and XDG folders, registry, calendar factory.
mkdir -p "$work"/{home,config,data,cache,runtime,services}
chmod 700 "$work/runtime"
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/bus</listen>
<servicedir>$work/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
mkdir -p "$work/config/evolution/sources" "$work/data/evolution/calendar/bench"
printf '[Data Source]\nDisplayName=Bench\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n\n[Local Backend]\nEmailAddress=person7@example.com\n' \
  > "$work/config/evolution/sources/bench.source"
cp "$work/ics/bench.ics" "$work/data/evolution/calendar/bench/calendar.ics"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" GSETTINGS_BACKEND=memory TZ=UTC
unset DISPLAY WAYLAND_DISPLAY
dbus-daemon --nofork --config-file="$work/bus.conf" >"$work/services.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
wait_name() {
  for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.05
  done
  echo "$1 did not start"; exit 1
}
/usr/libexec/evolution-source-registry >>"$work/services.log" 2>&1 & pids+=($!)
wait_name org.gnome.evolution.dataserver.Sources5
/usr/libexec/evolution-calendar-factory >>"$work/services.log" 2>&1 & pids+=($!)
wait_name org.gnome.evolution.dataserver.Calendar8

args=(calendar --from 2025-05-01T00:00:00Z --to 2025-06-01T00:00:00Z)
time_runs() {
  local label="$1"; shift
  local total=0 best=0 ms
  "$helper" "${args[@]}" "$@" >/dev/null 2>&1  # warm caches (and the EDS backend)
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$helper" "${args[@]}" "$@" >/dev/null 2>"$work/err"
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    total=$((total + ms))
    if [ "$best" = 0 ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$label: mean $((total / runs)) ms, best $best ms over $runs runs; $(tail -1 "$work/err")"
}
time_runs "process, iCalendar files" --ics "$work/ics"
time_runs "process, Evolution Data Server"
QH_BENCH_EDS=1 "$bench" --benchmark_filter='BM_CalendarFromEds'
