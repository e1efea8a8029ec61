#!/usr/bin/env bash
# Runs the calendar subcommand over hostile iCalendar files (written here, a few MB each) and
# checks that each gives its answer within 1 s and 100 MB peak memory, without a crash.
# Usage: calendar_hostile.sh [build dir, default build/normal] [runs per file, default 3]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
runs="${2:-3}"
helper="$build/src/helper/quillon-helper"
[ -x "$helper" ] || { echo "missing $helper"; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)"; exit 1; }
limit_ms=1000
limit_kb=$((100 * 1024))

work="$(mktemp -d)"
trap '[ -n "${QH_KEEP:-}" ] || rm -rf "$work"' EXIT

header() { printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillon-helper hostile//EN\r\n'; }
footer() { printf 'END:VCALENDAR\r\n'; }
# A good meeting in the window, which every file must still give.
good() {
  printf 'BEGIN:VEVENT\r\nUID:good-%s\r\nSUMMARY:Good meeting\r\n' "$1"
  printf 'DTSTART:20250301T000000Z\r\nDTEND:20250301T010000Z\r\nEND:VEVENT\r\n'
}
event() {  # uid, DTSTART value, further lines
  printf 'BEGIN:VEVENT\r\nUID:%s\r\nSUMMARY:%s\r\nDTSTART:%s\r\nDURATION:PT1S\r\n%bEND:VEVENT\r\n' \
    "$1" "$1" "$2" "$3"
}

{ header; good nested; printf 'BEGIN:X-DEEP\r\n%.0s' $(seq 90000); footer; } > "$work/nested-open.ics"
{ header; good nested; awk 'BEGIN { for (i = 0; i < 45000; i++) printf "BEGIN:X-DEEP\r\n";
                                   for (i = 0; i < 45000; i++) printf "END:X-DEEP\r\n" }'
  footer; } > "$work/nested-closed.ics"
{ header; good s1; event secondly-count 20240310T000000Z 'RRULE:FREQ=SECONDLY;COUNT=2000000000\r\n'
  footer; } > "$work/secondly-count-1y.ics"
{ header; good s10; event secondly-count 20150310T000000Z 'RRULE:FREQ=SECONDLY;COUNT=2000000000\r\n'
  footer; } > "$work/secondly-count-10y.ics"
{ header; good su; event secondly 20250301T000000Z 'RRULE:FREQ=SECONDLY\r\n'
  footer; } > "$work/secondly-unbounded.ics"
{ header; good sd; event leap-seconds 20240101T000000Z 'RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29\r\n'
  event never-daily 20240101T090000Z 'RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\r\n'
  event never-monthly 20240101T090000Z 'RRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n'
  event never-hourly 20240101T090000Z 'RRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30\r\n'
  footer; } > "$work/sparse-rules.ics"
for n in 16000 86400; do
  { header; good "r$n"
    printf 'BEGIN:VEVENT\r\nUID:rdates\r\nSUMMARY:Many dates\r\nDTSTART:20250301T000000Z\r\nDURATION:PT1S\r\n'
    awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "RDATE:20250301T%02d%02d%02dZ\r\n",
                                int(i / 3600) % 24, int(i / 60) % 60, i % 60 }' |
      awk -v n="$n" '{ d = int((NR) / 86400); if (d) sub(/20250301/, sprintf("202503%02d", 1 + d)); print }'
    printf 'END:VEVENT\r\n'; footer; } > "$work/rdates-$n.ics"
done
{ header; good many
  awk 'BEGIN { for (i = 0; i < 5000; i++)
    printf "BEGIN:VEVENT\r\nUID:m%d\r\nDTSTART:20200310T%02d0000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=100000\r\nEND:VEVENT\r\n", i, i % 24 }'
  footer; } > "$work/many-weekly-series.ics"
{ header; good stepped
  awk 'BEGIN { for (i = 0; i < 5000; i++)
    printf "BEGIN:VEVENT\r\nUID:d%d\r\nDTSTART:20200310T%02d0000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=DAILY;BYHOUR=1,5,9,13;COUNT=100000\r\nEND:VEVENT\r\n", i, i % 24 }'
  footer; } > "$work/many-stepped-series.ics"
{ header; good bad
  event empty-start '' ''
  event neg-duration 20250310T120000Z 'DURATION:P-1D\r\n'
  event bad-exdate 20250310T120000Z 'RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:garbage\r\n'
  for rule in COUNT=-5 FREQ=FORTNIGHTLY 'FREQ=DAILY;UNTIL=garbage' 'FREQ=DAILY;INTERVAL=2147483647' \
              'FREQ=DAILY;BYSETPOS=1000'; do
    event "rule-$rule" 20250310T130000Z "RRULE:$rule\r\n"
  done
  footer; } > "$work/bad-values.ics"
head -c 3000000 /dev/urandom > "$work/binary.ics"

printf '%-26s %8s %10s %10s %s\n' file bytes "max ms" "max MB" answer
failed=0
for file in "$work"/*.ics; do
  worst_ms=0 worst_kb=0 answer=""
  for _ in $(seq "$runs"); do
    set +e
    /usr/bin/time -f '%e %M' -o "$work/time" "$helper" calendar --from 2025-03-01T00:00:00Z \
      --to 2025-03-31T00:00:00Z --ics "$file" >"$work/out" 2>"$work/err"
    code=$?
    set -e
    read -r seconds kb < <(tail -1 "$work/time")
    ms=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 1000 }')
    [ "$ms" -gt "$worst_ms" ] && worst_ms=$ms
    [ "$kb" -gt "$worst_kb" ] && worst_kb=$kb
    if [ "$code" -gt 1 ]; then answer="crashed ($code)"; break; fi
    events=$(grep -o '"eventId"' "$work/out" | wc -l || true)
    good=$(grep -c '"title":"Good meeting"' "$work/out" || true)
    answer="exit $code, $events events, good one: $([ "$good" -gt 0 ] && echo yes || echo no)"
  done
  verdict=ok
  if [ "$worst_ms" -gt "$limit_ms" ] || [ "$worst_kb" -gt "$limit_kb" ] ||
     [[ "$answer" == crashed* ]]; then verdict=FAIL; failed=1; fi
  printf '%-26s %8d %10d %10d %s %s\n' "$(basename "$file")" "$(stat -c %s "$file")" "$worst_ms" \
    $((worst_kb / 1024)) "$answer" "$verdict"
done
exit "$failed"
