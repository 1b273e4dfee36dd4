#!/usr/bin/env bash
# Installs what building and testing need and is missing; quiet when all is present.
set -euo pipefail

DEBIAN_PACKAGES=(g++ pkg-config libsqlite3-dev libzstd-dev zlib1g-dev libgtest-dev nlohmann-json3-dev libfmt-dev)
PYTHON_PACKAGES=("scikit-build-core>=0.10" "pybind11>=3" "cmake>=3.24" ninja pytest numpy)
PYTHON_MODULES=(scikit_build_core pybind11 cmake ninja pytest numpy)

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

python=${PYTHON:-python3}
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
