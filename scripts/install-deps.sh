#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config git clang clang-format clang-tidy libclang-rt-14-dev
  libasio-dev nlohmann-json3-dev libicu-dev libssl-dev uuid-dev
  libpulse-dev libsoxr-dev libwebrtc-audio-processing-dev
  libxcb1-dev libxcb-res0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-damage0-dev
  libxcb-xfixes0-dev libxcb-shm0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libecal2.0-dev libedataserver1.2-dev libical-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
  python3-jsonschema lintian
  pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber
  dbus dbus-x11 xvfb x11-utils x11-xserver-utils sox libsox-fmt-all espeak-ng ffmpeg
  evolution-data-server python3 procps psmisc time tzdata
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
