#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config git clang clang-format clang-tidy libclang-rt-14-dev
  libasio-dev nlohmann-json3-dev libicu-dev nettle-dev uuid-dev
  libpulse-dev libsoxr-dev libwebrtc-audio-processing-dev
  libxcb1-dev libxcb-res0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-damage0-dev
  libxcb-xfixes0-dev libxcb-shm0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libecal2.0-dev libedataserver1.2-dev libical-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
  python3-jsonschema lintian dpkg-dev man-db groff-base
  pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber
  dbus dbus-x11 xvfb x11-utils x11-xserver-utils sox libsox-fmt-all espeak-ng ffmpeg
  evolution-data-server python3 procps psmisc time tzdata
  libpipewire-0.3-dev
  sway xwayland xdg-desktop-portal xdg-desktop-portal-wlr libwayland-dev wayland-protocols
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-ugly
  meson dpkg-dev patch libinih-dev libgbm-dev libdrm-dev
  mutter gnome-shell xdg-desktop-portal-gnome at-spi2-core python3-gi gir1.2-atspi-2.0
  gir1.2-gtk-4.0 python3-numpy
)
# The portal backend the tests build from Debian's source (scripts/build-xdpw.sh) needs the
# systemd headers; pinned to the installed libsystemd0 so that apt never upgrades systemd.
PKGS+=("libsystemd-dev=$(dpkg-query -W -f='${Version}' libsystemd0)")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Another install (unattended upgrades, a second job) may hold the package locks: wait for them
# up to QH_APT_LOCK_TIMEOUT seconds, then go on. apt-get install waits for the dpkg lock itself;
# apt-get update does not wait for the lock of the package lists, so it is tried again.
lock_timeout="${QH_APT_LOCK_TIMEOUT:-600}"
apt_update() {
  local deadline=$((SECONDS + lock_timeout)) out said=""
  while ! out="$($SUDO apt-get update 2>&1)"; do
    if ! grep -q "Could not get lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps.sh: waiting up to $lock_timeout s for the package lists' lock" >&2
      said=1
    fi
    sleep 2
  done
  printf '%s\n' "$out"
}
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  $SUDO apt-get -o DPkg::Lock::Timeout="$lock_timeout" install -y --no-install-recommends \
    "${missing[@]}"
fi
