#!/usr/bin/env bash
# Installs what is missing and quiet when all is present: what building the package
# needs, and with --test also what the engine tests and the Python tests need.
set -euo pipefail

python=${PYTHON:-python3}
# The compiler, pkg-config, and the headers and static archives the engine is built from.
DEBIAN_PACKAGES=(g++ pkg-config libsqlite3-dev libzstd-dev zlib1g-dev nlohmann-json3-dev libfmt-dev)
PYTHON_PACKAGES=("scikit-build-core>=0.10" "pybind11>=3" "cmake>=3.24" ninja)
PYTHON_MODULES=(scikit_build_core pybind11 cmake ninja)
if [ "${1:-}" = --test ]; then
  DEBIAN_PACKAGES+=(libgtest-dev)
  # mypy checks the package's type stubs against the module (tests/python/test_typing.py).
  PYTHON_PACKAGES+=(pytest numpy mypy)
  PYTHON_MODULES+=(pytest numpy mypy)
fi
# Debian's own Python keeps its headers in a package of their own.
"$python" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(sysconfig.get_path("include") + "/Python.h"))' ||
  DEBIAN_PACKAGES+=(python3-dev)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  apt_get=(apt-get)
  [ "$(id -u)" -eq 0 ] || apt_get=(sudo apt-get)
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

if ! "$python" - "${PYTHON_MODULES[@]}" <<'PY' 2>/dev/null
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
import pybind11
assert int(pybind11.__version__.split(".")[0]) >= 3
PY
then
  echo "installing Python packages"
  "$python" -m pip install -q "${PYTHON_PACKAGES[@]}"
fi
