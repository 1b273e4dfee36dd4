#!/usr/bin/env bash
# Set-up, the package alone (one build, through pip), and a short demonstration of the
# ledger from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
"${PYTHON:-python3}" examples/demo.py
