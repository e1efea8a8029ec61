#!/usr/bin/env bash
# Times the part of finishing a video recording that could grow with its length: finishing the
# fragmented MP4 in place (its index written into the room the recording left, synced), and the
# copy that short movies and files without room take (laid out with one movie header in front
# of its media data, synced, and renamed over the recording). Next to them, in the same run and
# alternating, `cp` of the final file plus `sync` on the same disk, and the SHA-256 of the
# finished file that the result carries (bench/sha256_tool, one process a hash). Also the disk
# space the in-place finish took (blocks of the file after, less before). The rest of finishing (the
# encoder's queue and the file's trailer) does not grow with the length: mp4_writer_tool prints
# the whole stop-to-result time of a recording as finish_ms.
# Usage: mp4_finish.sh [build dir, default build/normal] [rounds, default 5]
# Env: QH_BENCH_SECONDS: length of the synthetic recording (default 3600, one hour).
#      QH_BENCH_DIR: scratch folder, kept, and a fragmented.mp4 already there is reused
#      (default a new folder under the build dir, removed at the end).
# The recording is synthetic: 480x272 pictures of noise at 30 fps, encoded at 3.75 Mbit/s (the
# bitrate of 1080p30) so that the file has the size and the sample count of an hour of 1080p30,
# and a 440 Hz tone. Every timed command starts with no dirty pages (sync first) and a cached
# input (read once first); each writes a file of its own, removed at the end of the round.
# Reports median, min and max of the rounds and the ratio of the medians.
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
rounds="${2:-5}"
tool="$build/bench/mp4_writer_tool"
seconds_long="${QH_BENCH_SECONDS:-3600}"
[ -x "$tool" ] || { echo "build mp4_writer_tool first ($tool)" >&2; exit 1; }

work="${QH_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d "$build/mp4_finish.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
in="$work/fragmented.mp4"
if [ ! -f "$in" ]; then
  echo "encoding a $seconds_long-second synthetic recording..."
  "$tool" "$in" "$seconds_long" 480x272 30 --bitrate 3750000 --fragmented
fi
cat "$in" >/dev/null
size="$(stat -c %s "$in")"
echo "input: $size bytes, $(ls -1 "$in" >/dev/null && python3 -c "
import struct,sys
f=open(sys.argv[1],'rb');p=0;n=0
while True:
  f.seek(p);h=f.read(16)
  if len(h)<8:break
  s,t=struct.unpack('>I4s',h[:8])
  if s==1:s=struct.unpack('>Q',h[8:16])[0]
  if s==0:break
  n+=t==b'moof';p+=s
print(n,'fragments')" "$in"); scratch: $work ($(stat -f -c %T "$work"))"

# shellcheck source=bench/stats.sh
source "$here/bench/stats.sh"
seconds_stats() { stats 'median %.3f s  min %.3f s  max %.3f s'; }

: >"$work/t.finish"
: >"$work/t.cp"
: >"$work/t.inplace"
: >"$work/t.hash"
: >"$work/space"
"$tool" --lay-out "$in" "$work/final.mp4" >/dev/null
for ((r = 0; r < rounds; r++)); do
  # Alternate which goes first.
  if ((r % 2 == 0)); then order="inplace finish cp hash"; else order="hash cp finish inplace"; fi
  for name in $order; do
    case "$name" in
      inplace)
        cp --sparse=always "$in" "$work/rec.in-place.mp4"
        cat "$work/rec.in-place.mp4" >/dev/null
        before="$(stat -c %b "$work/rec.in-place.mp4")"
        synced_seconds "$tool" --finish-in-place "$work/rec.in-place.mp4" >>"$work/t.inplace"
        echo $(( ($(stat -c %b "$work/rec.in-place.mp4") - before) * 512 )) >>"$work/space"
        ;;
      hash)
        cat "$work/final.mp4" >/dev/null
        synced_seconds "$build/bench/sha256_tool" "$work/final.mp4" >>"$work/t.hash"
        ;;
      finish)
        cp "$in" "$work/rec.mp4"
        cat "$work/rec.mp4" >/dev/null
        synced_seconds "$tool" --lay-out "$work/rec.mp4" "$work/rec.mp4.faststart" --replace >>"$work/t.finish"
        ;;
      cp) synced_seconds sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/final.mp4" "$work/out.cp.mp4" >>"$work/t.cp" ;;
    esac
  done
  rm -f "$work/rec.mp4" "$work/out.cp.mp4" "$work/rec.in-place.mp4"
done
echo "finish in place (synced): $(seconds_stats <"$work/t.inplace"); disk space taken: $(sort -g "$work/space" | tail -1) bytes at most"
echo "lay out (one pass, synced) + replace: $(seconds_stats <"$work/t.finish")"
echo "cp + sync of the final file: $(seconds_stats <"$work/t.cp")"
echo "SHA-256 of the finished file: $(seconds_stats <"$work/t.hash")"
paste "$work/t.inplace" "$work/t.cp" | awk '{ print $1 / $2 }' |
  stats 'in place / cp + sync per round: median %.3f  min %.3f  max %.3f\n'
paste "$work/t.finish" "$work/t.cp" | awk '{ print $1 / $2 }' |
  stats 'ratio per round: median %.2f  min %.2f  max %.2f\n'
