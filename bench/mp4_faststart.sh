#!/usr/bin/env bash
# Times the fast-start rewrite of a 1 GiB MP4 (H.264 + AAC, movie header at the end) next to
# `cp` of the same file and ffmpeg's own fast-start remux, in the same run.
# Usage: mp4_faststart.sh [build dir, default build/normal] [rounds, default 3]
# Env: QH_BENCH_BYTES: input size (default 1 GiB; the encoder's queue adds a few tens of MB).
#      QH_BENCH_DIR: scratch folder, kept, and an in.mp4 already there is reused (default a new
#      folder under /tmp, removed at the end). A tmpfs folder (/dev/shm/...) times the copy
#      without the disk.
# The rewrite syncs its output to storage; the tools do not, so each is also timed with a
# `sync` of its output. Every command starts with no dirty pages (sync before) and reads a
# cached input (read once first); each output is deleted (and the deletion synced) before the
# next command runs, so no run has the disk space of the earlier ones taken. Reports each
# command's median, min and max over the rounds and the ratios, per round, with theirs.
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
rounds="${2:-3}"
tool="$build/bench/mp4_faststart_tool"
bytes="${QH_BENCH_BYTES:-$((1 << 30))}"
[ -x "$tool" ] || { echo "build mp4_faststart_tool first ($tool)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }

work="${QH_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d /tmp/mp4_faststart.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
in="$work/in.mp4"

if [ ! -f "$in" ]; then
  echo "making a $bytes-byte input (lossless H.264 of noise, AAC)..."
  # Random pictures keep the encoder honest about size; -fs stops at the wanted length and the
  # mp4 muxer then writes the movie header at the end.
  ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i /dev/urandom \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -qp 0 -c:a aac -frames:v 100000 -fs "$bytes" "$in"
fi
cat "$in" >/dev/null
size="$(stat -c %s "$in")"
# The top-level box types of a file, in order.
boxes() {
  python3 - "$1" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb'); p = 0; out = []
while True:
    f.seek(p); h = f.read(16)
    if len(h) < 8: break
    s, t = struct.unpack('>I4s', h[:8])
    if s == 1: s = struct.unpack('>Q', h[8:16])[0]
    if s == 0 or len(out) > 50: break
    out.append(t.decode('latin-1')); p += s
print(' '.join(out))
PY
}
echo "input: $size bytes, boxes: $(boxes "$in"); scratch: $work ($(stat -f -c %T "$work"))"

# shellcheck source=bench/stats.sh
source "$here/bench/stats.sh"

# One timed run of the command `name`, writing "$work/out.NAME.mp4".
run() {
  local name="$1" o="$work/out.$1.mp4"
  local ff=(ffmpeg -v error -y -i "$in" -map 0 -c copy -movflags +faststart "$o")
  case "$name" in
    cp) synced_seconds cp "$in" "$o" ;;
    cp+sync) synced_seconds sh -c 'cp "$1" "$2" && sync "$2"' sh "$in" "$o" ;;
    rewrite) synced_seconds "$tool" "$in" "$o" ;;
    ffmpeg) synced_seconds "${ff[@]}" ;;
    ffmpeg+sync) synced_seconds bash -c '"$@" && sync "${!#}"' bash "${ff[@]}" ;;
  esac
}

declare -A samples
names=(cp cp+sync rewrite ffmpeg ffmpeg+sync)
for ((r = 0; r < rounds; r++)); do
  # The order turns by one each round, so that no command always follows the same one.
  for ((k = 0; k < ${#names[@]}; k++)); do
    n="${names[$(((k + r) % ${#names[@]}))]}"
    samples[$n]+="$(run "$n") "
    if [ "$n" = rewrite ]; then
      [[ "$(boxes "$work/out.rewrite.mp4")" == "ftyp moov "* ]] ||
        { echo "rewrite gave no fast-start file" >&2; exit 1; }
    fi
    rm -f "$work/out.$n.mp4"
    sync
  done
done

# "median min max" of the numbers on standard input.
summary() { stats '%8.3f %8.3f %8.3f'; }
printf '%-12s %8s %8s %8s  %s\n' "command" "median s" "min" "max" "samples"
for n in "${names[@]}"; do
  printf '%-12s %s  %s\n' "$n" "$(tr ' ' '\n' <<<"${samples[$n]}" | grep . | summary)" "${samples[$n]}"
done
# Ratios of the same round's runs.
ratios() {
  paste -d' ' <(tr ' ' '\n' <<<"${samples[$1]}" | grep .) <(tr ' ' '\n' <<<"${samples[$2]}" | grep .) |
    awk '{ print $1 / $2 }' | summary
}
printf '%-28s %8s %8s %8s\n' "ratio, per round" "median" "min" "max"
printf '%-28s %s\n' "rewrite / cp" "$(ratios rewrite cp)"
printf '%-28s %s\n' "rewrite / (cp+sync)" "$(ratios rewrite cp+sync)"
printf '%-28s %s\n' "(ffmpeg+sync) / (cp+sync)" "$(ratios ffmpeg+sync cp+sync)"
