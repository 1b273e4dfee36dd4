#!/usr/bin/env bash
# Set-up, build, and every test: the engine's under ctest, then Python's under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/build.sh
scripts/install.sh
ctest --test-dir build --output-on-failure -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
"${PYTHON:-python3}" -m pytest -q tests/python
