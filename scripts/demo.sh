#!/usr/bin/env bash
# Set-up, build, and a short demonstration of the ledger from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
"${PYTHON:-python3}" examples/demo.py
