#!/usr/bin/env bash
# build-xdpw.sh OUTDIR
#
# Builds the wlroots desktop-portal backend of Debian 12 (xdg-desktop-portal-wlr 0.7.0) from
# Debian's own source package with scripts/xdpw-shm-only.patch, into OUTDIR/xdg-desktop-portal-wlr.
# The tests' private Wayland desktop uses it; the installed package is left as it is.
#
# Why: on a software-rendered compositor (wlroots with pixman, no GPU) screen copies never come
# as DMA-BUF, and the packaged 0.7.0 then answers ScreenCast.Start with response 2 ("unable to
# receive a valid format from wlr_screencopy"). The patch asks for a shared-memory format only.
#
# The source package comes through apt with a private state folder under OUTDIR: a deb-src entry
# built from the machine's own first "Types: deb" stanza, so the system's apt configuration is
# not touched. The build dependencies are installed by scripts/install-deps.sh.
set -euo pipefail
OUT=${1:?usage: build-xdpw.sh OUTDIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
APT=$OUT/apt
mkdir -p "$APT/parts" "$APT/lists/partial" "$APT/cache/archives/partial"
SOURCES=/etc/apt/sources.list.d/debian.sources
if [ ! -r "$SOURCES" ]; then
  echo "build-xdpw.sh: $SOURCES is missing; cannot find Debian's archive" >&2
  exit 1
fi
awk 'BEGIN{RS="";ORS="\n\n"} /Types: deb/{sub(/Types: deb/,"Types: deb-src"); print; exit}' \
  "$SOURCES" > "$APT/parts/debian-src.sources"
APT_OPTS=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$APT/parts"
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
WORK=$(mktemp -d "$OUT/src.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
apt-get "${APT_OPTS[@]}" -qq update
cd "$WORK"
apt-get "${APT_OPTS[@]}" -qq source --download-only xdg-desktop-portal-wlr=0.7.0-1 >/dev/null
dpkg-source -x --no-check ./*.dsc src >/dev/null
patch -s -d src -p1 < "$HERE/xdpw-shm-only.patch"
meson setup build src -Dman-pages=disabled -Dsd-bus-provider=libsystemd >/dev/null
ninja -C build >/dev/null
install -m755 build/xdg-desktop-portal-wlr "$OUT/xdg-desktop-portal-wlr.new"
mv "$OUT/xdg-desktop-portal-wlr.new" "$OUT/xdg-desktop-portal-wlr"
echo "$OUT/xdg-desktop-portal-wlr"
