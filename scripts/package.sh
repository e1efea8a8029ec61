#!/usr/bin/env bash
# Builds the Debian package from the install rules (CPack, dependencies from dpkg-shlibdeps)
# and checks it with lintian. The package lands in build/package/.
#   bash scripts/package.sh            JOBS=8 by default
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh

build="$here/build/package"
jobs="${JOBS:-8}"
# Debian's hardening flags (stack protector, fortify, relro and now binding), as a package
# build would pass them.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQH_TESTS=OFF -DQH_BENCH=OFF -DQH_FUZZ=OFF
cmake --build "$build" -j "$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/*.deb)"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# No error may remain; warnings and notes are printed for the record.
lintian --fail-on error --display-info "$deb"
echo "package: $deb"
