#!/usr/bin/env bash
# The helper's libx264 settings next to ffmpeg's own at the same bitrate: CPU of the encoding and
# the quality it buys (SSIM and PSNR against the source, by ffmpeg's ssim and psnr filters), for
# other presets and tunings to be weighed the same way.
#
# Each source is 10 s of 1920x1080 made once as raw 4:2:0 BT.709 video range (what the helper's
# converter hands the encoder):
#   testsrc2    ffmpeg's moving test pattern: flat areas, edges, text and a moving part
#   mandelbrot  a zoom that changes every pixel in every picture
# at 30 fps (3750 kbit/s) and at 15 fps (2500 kbit/s), the helper's bitrates for 1080p. Every
# setting encodes the same file with the ffmpeg command line on the same cores (taskset -c
# $CORES), ROUNDS times, the settings taking turns; CPU is user + system time (GNU time),
# reported as median [min, max] and as a ratio to the peer's median.
#   peer     ffmpeg's libx264 as a screen recorder would run it: veryfast, High, no B-frames,
#            a key frame every 2 s, default threads and look-ahead
#   helper   the settings of src/platform/ffmpeg/ffmpeg_video_encoder.cc (keep them in step):
#            veryfast, High, 3 threads at 30 fps and 2 at 15, look-ahead fps / 6, no B-frames,
#            closed GOPs
#   CANDIDATES  more settings, "name=x264-params" separated by spaces, each added to the
#            helper's (for example "subme1=subme=1 nombtree=mbtree=0 superfast=preset=superfast")
# x264 gives the same stream for the same settings, so the quality is measured once per setting.
#
# Usage: bench/video_quality.sh   env: ROUNDS (3), CORES (0,1), CANDIDATES, SOURCES, RATES
set -euo pipefail
rounds=${ROUNDS:-3}
cores=${CORES:-0,1}
sources=${SOURCES:-testsrc2 mandelbrot}
rates=${RATES:-30 15}
read -r -a candidates <<<"${CANDIDATES:-}"
for p in ffmpeg taskset /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "$p not found" >&2; exit 1; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/qh_video_quality.XXXXXX")
trap 'rm -rf "$dir"' EXIT

kbps() { if [ "$1" -ge 30 ]; then echo 3750; else echo 2500; fi; }

# name fps -> the x264 options of that setting
options() {
  local name=$1 fps=$2 threads lookahead
  if [ "$fps" -ge 30 ]; then threads=3; else threads=2; fi
  lookahead=$((fps / 6 > 1 ? fps / 6 : 1))
  local helper=(-preset veryfast -threads "$threads" -rc-lookahead "$lookahead")
  case "$name" in
    peer) echo "-preset veryfast -bf 0" ;;
    helper) echo "${helper[*]} -x264-params bframes=0:open-gop=0" ;;
    *)
      local c params=""
      for c in "${candidates[@]}"; do
        [ "${c%%=*}" = "$name" ] && params="${c#*=}"
      done
      echo "${helper[*]} -x264-params bframes=0:open-gop=0:$params"
      ;;
  esac
}

encode() {  # source fps name out.mp4 -> CPU seconds
  local source=$1 fps=$2 name=$3 out=$4
  # shellcheck disable=SC2046
  /usr/bin/time -f "%U %S" -o "$dir/time" taskset -c "$cores" ffmpeg -v error -nostdin -y \
    -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r "$fps" -i "$source" \
    -c:v libx264 -profile:v high -g $((2 * fps)) -b:v "$(kbps "$fps")k" \
    $(options "$name" "$fps") -f mp4 "$out"
  awk '{ printf "%.2f\n", $1 + $2 }' "$dir/time"
}

quality() {  # encoded source fps -> "SSIM Y all  PSNR Y all"
  ffmpeg -nostdin -i "$1" -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r "$3" -i "$2" \
    -lavfi "[0:v][1:v]ssim;[0:v][1:v]psnr" -f null - 2>&1 | awk '
      /SSIM Y:/ { for (i = 1; i <= NF; i++) { if ($i ~ /^Y:/) sy = substr($i, 3); if ($i ~ /^All:/) sa = substr($i, 5) } }
      /PSNR y:/ { for (i = 1; i <= NF; i++) { if ($i ~ /^y:/) py = substr($i, 3); if ($i ~ /^average:/) pa = substr($i, 9) } }
      END { printf "SSIM Y %.5f all %.5f  PSNR Y %.2f all %.2f dB", sy, sa, py, pa }'
}

# shellcheck source=bench/stats.sh
source "$(dirname "${BASH_SOURCE[0]}")/stats.sh"

names=(peer helper)
for c in "${candidates[@]}"; do names+=("${c%%=*}"); done
echo "video quality: 1920x1080, 10 s a source, $rounds rounds, cores $cores ($(uptime | sed 's/.*load/load/'))"
for src in $sources; do
  for fps in $rates; do
    source="$dir/$src.$fps.yuv"
    ffmpeg -v error -nostdin -f lavfi -i "$src=size=1920x1080:rate=$fps" -t 10 \
      -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo -y "$source"
    for n in "${names[@]}"; do : >"$dir/cpu.$n"; done
    for ((r = 0; r < rounds; r++)); do
      for ((j = 0; j < ${#names[@]}; j++)); do
        n=${names[$(((j + r) % ${#names[@]}))]}
        encode "$source" "$fps" "$n" "$dir/$n.mp4" >>"$dir/cpu.$n"
      done
    done
    echo "-- $src, $fps fps, $(kbps "$fps") kbit/s"
    peer=$(median <"$dir/cpu.peer")
    for n in "${names[@]}"; do
      bits=$(($(stat -c %s "$dir/$n.mp4") * 8 / 10000))
      printf "  %-10s CPU s %s  x%.2f  %s  %d kbit/s\n" "$n" "$(stats '%.2f [%.2f, %.2f]' <"$dir/cpu.$n")" \
        "$(awk -v a="$(median <"$dir/cpu.$n")" -v b="$peer" 'BEGIN { print a / b }')" \
        "$(quality "$dir/$n.mp4" "$source" "$fps")" "$bits"
      rm -f "$dir/$n.mp4"
    done
    rm -f "$source"
  done
done
