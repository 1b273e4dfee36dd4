#!/usr/bin/env bash
# Builds the package (the engine and its extension module, in Release) and installs it
# into $PYTHON's environment.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
# pip builds in build/python-*; without it, this is the first build, and a quiet one.
if ! compgen -G "build/python-*" >/dev/null; then
  echo "building the package: this compiles the C++ engine once, about 10 minutes on two cores (less on more)"
fi
# No build isolation: the build tools come from scripts/setup.sh, so nothing is fetched.
"$python" -m pip install -q --no-build-isolation .
