#!/usr/bin/env bash
# Builds the engine, its tests and benchmarks (build/); the Python package is built by
# scripts/install.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

if [ ! -f build/build.ninja ]; then
  echo "building the engine, its tests and benchmarks into build/: the first build takes about 15 minutes on two cores"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLITH_BUILD_PYTHON=OFF >/dev/null
cmake --build build -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
test "${PIPESTATUS[0]}" -eq 0
