# shellcheck shell=bash
# Sourced by the bench scripts, so that every figure they print is summed up the same way.
#   median          the numbers on standard input -> their median (of an even count, the mean
#                   of the middle two)
#   stats [FORMAT]  the numbers on standard input -> their median, min and max through awk's
#                   printf FORMAT (default "%s [%s..%s]")
#   field N [FILE]  the Nth whitespace-separated field of each line
#   column_stats N FILE  `stats` of the Nth field of FILE's lines, as "median (min .. max)"
#   synced_seconds COMMAND...  the wall-clock seconds COMMAND takes (its output dropped), after
#                   flushing earlier writes and deletions
median() { stats '%s\n'; }
stats() {
  sort -g | awk -v format="${1:-%s [%s..%s]}" '{ v[NR] = $1 } END {
    if (NR == 0) exit
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf format, m, v[1], v[NR] }'
}
field() { awk -v n="$1" '{ print $n }' "${@:2}"; }
column_stats() { field "$1" "$2" | stats '%s (%s .. %s)'; }
synced_seconds() {
  sync
  local t0 t1
  t0="$(date +%s.%N)"
  "$@" >/dev/null
  t1="$(date +%s.%N)"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
