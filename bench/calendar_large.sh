#!/usr/bin/env bash
# Calendar files of any size and shape, written here on the fly (the largest are 300 MB, so
# they are never kept in the repository): each is read by the calendar subcommand, with TZ=UTC,
# and its time and peak memory (from /usr/bin/time) are set against the file's goal. Given a
# second helper (an older build), both read each file in turn, pinned to the same cores, and
# both are shown. Last, the 500-event calendar of bench/calendar_bench.cc, timed and counted in
# instructions (perf stat) by both.
# Usage: calendar_large.sh [build dir, default build/normal] [other helper] [runs, default 3]
# QH_BENCH_FILES=<pattern> reads only the files whose names match it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
other="${2:-}"
runs="${3:-3}"
helper="$build/src/helper/quillon-helper"
[ -x "$helper" ] || { echo "missing $helper"; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)"; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "missing $other"; exit 1; }
cores="${QH_BENCH_CORES:-0-3}"
limit="${QH_BENCH_TIMEOUT:-150}"  # seconds a run may take before it is stopped (exit 124)

work="$(mktemp -d)"
trap '[ -n "${QH_KEEP:-}" ] || rm -rf "$work"' EXIT
export TZ=UTC

header() { printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillon-helper large//EN\r\n'; }
footer() { printf 'END:VCALENDAR\r\n'; }
good() {  # a meeting in the window that every file must still give
  printf 'BEGIN:VEVENT\r\nUID:good-%s\r\nSUMMARY:Good meeting\r\n' "$1"
  printf 'DTSTART:20250301T090000Z\r\nDTEND:20250301T100000Z\r\nEND:VEVENT\r\n'
}
long() { head -c "$1" /dev/zero | tr '\0' a; }

# One event with a property line of N MiB, not folded.
for line in SUMMARY:8 DESCRIPTION:8 X-FOO:8 SUMMARY:48; do
  name=${line%:*} mib=${line#*:}
  { header; good before
    printf 'BEGIN:VEVENT\r\nUID:long\r\nDTSTART:20250302T090000Z\r\nDURATION:PT1H\r\n%s:' "$name"
    long $((mib << 20)); printf '\r\nEND:VEVENT\r\n'; good after; footer; } > "$work/line-$name-${mib}m.ics"
done
# A 50 MiB line that is no property at all, between the events.
{ header; good before; long $((50 << 20)); printf '\r\n'; good after; footer; } > "$work/single-line-50m.ics"
# 200 series whose rule never matches (February has no 30th day from its end), from 1900.
{ header; good never
  for i in $(seq 200); do
    printf 'BEGIN:VEVENT\r\nUID:never-%d\r\nDTSTART:19000101T090000Z\r\nDURATION:PT1H\r\n' "$i"
    printf 'RRULE:FREQ=MONTHLY;BYMONTHDAY=-30;BYMONTH=2\r\nEND:VEVENT\r\n'
  done; footer; } > "$work/never-matching-200.ics"
# 300 MB of ordinary events over fifteen years, one in twenty a weekly series.
{ header; good big
  awk 'BEGIN { for (i = 0; i < 602115; i++) {
    d = i % 5475; y = 2015 + int(d / 365); m = 1 + int((d % 365) / 31) % 12; day = 1 + (d % 28);
    h = 8 + i % 10;
    printf "BEGIN:VEVENT\r\nUID:ordinary-%07d@example.com\r\nDTSTAMP:20250101T000000Z\r\n", i
    printf "DTSTART:%04d%02d%02dT%02d0000Z\r\nDTEND:%04d%02d%02dT%02d3000Z\r\n", y, m, day, h, y, m, day, h
    if (i % 20 == 0) printf "RRULE:FREQ=WEEKLY;COUNT=10\r\n"
    printf "SUMMARY:Ordinary meeting %d\r\nLOCATION:Room %d\r\n", i, i % 40
    printf "DESCRIPTION:Agenda: the quarterly plan\\, the budget and what comes next. Join at h\r\n ttps://acme.zoom.us/j/%d\r\n", 900000000 + i
    printf "ORGANIZER;CN=Organizer %d:mailto:organizer%d@example.com\r\n", i % 50, i % 50
    printf "ATTENDEE;CN=Person A;PARTSTAT=ACCEPTED:mailto:a%d@example.com\r\n", i % 300
    printf "ATTENDEE;CN=Person B;PARTSTAT=TENTATIVE:mailto:b%d@example.com\r\nEND:VEVENT\r\n", i % 300 } }'
  footer; } > "$work/ordinary-300mb.ics"
# A million tiny events, all in the window.
{ header
  awk 'BEGIN { for (i = 0; i < 1000000; i++)
    printf "BEGIN:VEVENT\r\nUID:t%d\r\nDTSTART:202503%02dT%02d%02d00Z\r\nEND:VEVENT\r\n", i, 1 + i % 28, i % 24, i % 60 }'
  footer; } > "$work/tiny-1m.ics"
# A series of seconds, cut at the occurrences that are kept.
{ header; good secondly
  printf 'BEGIN:VEVENT\r\nUID:seconds\r\nDTSTART:20250301T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n'
  footer; } > "$work/secondly-cut.ics"

goal() {  # seconds and MiB a file may take
  case "$1" in
    line-*-8m.ics) echo "1 128" ;; line-*-48m.ics|single-line-50m.ics) echo "3 128" ;;
    never-matching-200.ics) echo "2 128" ;; ordinary-300mb.ics) echo "5 128" ;;
    *) echo "- 128" ;;
  esac
}

measure() {  # helper file -> "seconds kb exit events good diagnostics"
  set +e
  /usr/bin/time -f '%e %M' -o "$work/time" timeout "$limit" taskset -c "$cores" "$1" calendar \
    --from 2025-03-01T00:00:00Z --to 2025-03-31T00:00:00Z --no-request --ics "$2" \
    >"$work/out" 2>"$work/err"
  local code=$?
  set -e
  local events good
  events=$(grep -o '"eventId"' "$work/out" | wc -l || true)
  good=$(grep -c '"title":"Good meeting"' "$work/out" || true)
  echo "$(tail -1 "$work/time") $code $events $good $(grep -c 'calendar: .*\.ics: ' "$work/err" || true)"
}

# shellcheck source=bench/stats.sh
source "$here/bench/stats.sh"

printf '%-24s %6s %-7s %-22s %-22s %s\n' file MB who seconds "peak MiB" answer
failed=0
for file in "$work"/*.ics; do
  base=$(basename "$file")
  [[ "$base" == ${QH_BENCH_FILES:-*} ]] || continue
  read -r goal_s goal_mib < <(goal "$base")
  : > "$work/new.t"; : > "$work/new.m"; : > "$work/old.t"; : > "$work/old.m"
  for _ in $(seq "$runs"); do
    for who in new old; do
      [ "$who" = old ] && [ -z "$other" ] && continue
      bin=$helper; [ "$who" = old ] && bin=$other
      read -r s kb code events good diags < <(measure "$bin" "$file")
      echo "$s" >> "$work/$who.t"; echo $((kb / 1024)) >> "$work/$who.m"
      echo "exit $code, $events events, good one $([ "$good" -gt 0 ] && echo yes || echo no), $diags file lines" > "$work/$who.a"
      [ "$who" = new ] && tail -3 "$work/err" > "$work/new.err"
    done
  done
  for who in new old; do
    [ -s "$work/$who.t" ] || continue
    printf '%-24s %6d %-7s %-22s %-22s %s\n' "$base" $(( $(stat -c %s "$file") >> 20 )) "$who" \
      "$(stats < "$work/$who.t")" "$(stats < "$work/$who.m")" "$(cat "$work/$who.a")"
  done
  worst_s=$(sort -g "$work/new.t" | tail -1) worst_mib=$(sort -g "$work/new.m" | tail -1)
  verdict="goal ${goal_s} s, ${goal_mib} MiB: ok"
  if [ "$goal_s" != - ] && awk -v a="$worst_s" -v b="$goal_s" 'BEGIN { exit !(a > b) }'; then
    verdict="goal ${goal_s} s, ${goal_mib} MiB: FAIL"; failed=1
  fi
  [ "$worst_mib" -gt "$goal_mib" ] && { verdict="goal ${goal_s} s, ${goal_mib} MiB: FAIL"; failed=1; }
  echo "    $verdict; last lines of the new one's standard error:"; sed 's/^/      /' "$work/new.err"
done

# The 500-event calendar (500 events of 100 attendees, a 31-day window), both helpers in turn.
mkdir -p "$work/500"
awk 'BEGIN { printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillon-helper bench//EN\r\n";
  for (i = 0; i < 500; i++) {
    day = 1 + i % 31; hour = 8 + int(i / 31) % 10; minute = (i * 7) % 60;
    printf "BEGIN:VEVENT\r\nUID:bench-%03d\r\nSUMMARY:Meeting %03d\r\n", i, i;
    printf "DTSTART:202505%02dT%02d%02d00Z\r\nDTEND:202505%02dT%02d%02d00Z\r\n", day, hour, minute, day, hour + 1, minute;
    printf "DTSTAMP:20250401T000000Z\r\nLOCATION:Room %d\r\n", i % 20;
    printf "DESCRIPTION:Agenda and notes\\nJoin: https://acme.zoom.us/j/%d\r\n", 900000 + i;
    printf "ORGANIZER;CN=Organizer %d:mailto:organizer%d@example.com\r\n", i, i;
    for (a = 0; a < 100; a++) printf "ATTENDEE;CN=Person %d;PARTSTAT=ACCEPTED:mailto:person%d@example.com\r\n", a, a;
    printf "END:VEVENT\r\n" }
  printf "END:VCALENDAR\r\n" }' > "$work/500/bench.ics"
bench_runs=$((runs * 10))
args=(calendar --from 2025-05-01T00:00:00Z --to 2025-06-01T00:00:00Z --no-request --ics "$work/500")
: > "$work/new.w"; : > "$work/old.w"; : > "$work/new.c"; : > "$work/old.c"
: > "$work/new.i"; : > "$work/old.i"
for i in $(seq "$bench_runs"); do
  for who in new old; do
    [ "$who" = old ] && [ -z "$other" ] && continue
    bin=$helper; [ "$who" = old ] && bin=$other
    /usr/bin/time -f '%e %U %S' -o "$work/time" taskset -c "$cores" "$bin" "${args[@]}" \
      >/dev/null 2>&1
    read -r wall user sys < <(tail -1 "$work/time")
    echo "$wall" >> "$work/$who.w"
    awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }' >> "$work/$who.c"
    # Instructions: perf's counter where the machine has one, else valgrind's count (a few runs:
    # it is exact, and slow).
    if perf stat -x, -e instructions -o "$work/perf" "$bin" "${args[@]}" >/dev/null 2>&1 &&
       awk -F, '$3 ~ /^instructions/ && $1 ~ /^[0-9]+$/ { found = 1 } END { exit !found }' "$work/perf"; then
      awk -F, '$3 ~ /^instructions/ { print $1 }' "$work/perf" >> "$work/$who.i"
    elif [ "$i" -le 3 ] && command -v valgrind >/dev/null; then
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "${args[@]}" 2>&1 >/dev/null |
        awk '/Collected :/ { print $4 }' >> "$work/$who.i"
    fi
  done
done
for who in new old; do
  [ -s "$work/$who.w" ] || continue
  echo "500 events, $who: $(stats < "$work/$who.w") s, CPU $(stats < "$work/$who.c") s over $bench_runs runs;" \
    "instructions $(stats < "$work/$who.i")"
done
exit "$failed"
