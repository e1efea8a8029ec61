#!/usr/bin/env bash
# Builds the helper and runs its main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
build/release/src/helper/quillon-helper --help
