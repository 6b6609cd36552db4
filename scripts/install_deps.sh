#!/usr/bin/env bash
# Installs everything the project needs on a fresh machine (Debian packages and
# PyPI). Idempotent and quiet; fast when everything is already present.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libyaml-cpp-dev libspdlog-dev libfmt-dev libhdf5-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-context-dev
  libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libglx-mesa0
  libimgui-dev
  ffmpeg
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install_deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# CPython 3.12 (through pyenv on these machines) with pybind11 3 (the module's
# multi-phase initialisation), scikit-build-core (pip install .), and pytest
# with h5py for the Python tests.
PY="$("$(dirname "$0")/find_python.sh")"
if ! "$PY" -c 'import importlib.metadata as m, pytest, h5py, scikit_build_core
assert m.version("pybind11").split(".")[0] == "3"' >/dev/null 2>&1; then
  echo "install_deps: installing pybind11 3, scikit-build-core, pytest and h5py for $PY"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    "pybind11>=3.0.1,<4" "scikit-build-core>=0.10" "pytest>=7" "h5py>=3.10" >/dev/null
fi
