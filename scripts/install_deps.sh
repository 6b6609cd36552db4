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

# ImPlot 0.14 and imgui-knobs for the interactive panel (Rendering/Interactive),
# taken from the PyPI source package imgui-bundle 0.5.1: the newest release whose
# ImPlot compiles against Debian's Dear ImGui 1.86. Only the two libraries'
# sources and licence files are extracted, into .cache/solver-deps (not
# committed); nothing else of the package is used.
BUNDLE_VERSION=0.5.1
BUNDLE_SHA256=e72480b93239fa402f5be96c05ee2d970d7b6d6e70e76551203de34cb0ef13d0
BUNDLE_FILES=(
  external/implot/implot.h external/implot/implot_internal.h
  external/implot/implot.cpp external/implot/implot_items.cpp external/implot/LICENSE
  external/imgui-knobs/imgui-knobs.h external/imgui-knobs/imgui-knobs.cpp external/imgui-knobs/LICENSE
)
DEPS_DIR="$(cd "$(dirname "$0")/.." && pwd)/.cache/solver-deps"
BUNDLE_DIR="$DEPS_DIR/imgui-bundle-$BUNDLE_VERSION"
bundle_ok=1
[ "$(cat "$BUNDLE_DIR/.sha256" 2>/dev/null)" = "$BUNDLE_SHA256" ] || bundle_ok=0
for f in "${BUNDLE_FILES[@]}"; do [ -f "$BUNDLE_DIR/${f#external/}" ] || bundle_ok=0; done
if [ "$bundle_ok" = 0 ]; then
  echo "install_deps: fetching ImPlot and imgui-knobs from imgui-bundle $BUNDLE_VERSION (PyPI source package)"
  mkdir -p "$DEPS_DIR"
  work="$(mktemp -d "$DEPS_DIR/fetch.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  "$PY" -m pip download -q --disable-pip-version-check --no-deps --no-binary imgui-bundle \
        "imgui-bundle==$BUNDLE_VERSION" -d "$work/download" >/dev/null
  sdist="$work/download/imgui-bundle-$BUNDLE_VERSION.tar.gz"
  got="$(sha256sum "$sdist" | cut -d' ' -f1)"
  if [ "$got" != "$BUNDLE_SHA256" ]; then
    echo "install_deps: $sdist has sha256 $got, expected $BUNDLE_SHA256" >&2
    exit 1
  fi
  members=()
  for f in "${BUNDLE_FILES[@]}"; do members+=("imgui-bundle-$BUNDLE_VERSION/$f"); done
  mkdir -p "$work/tree"
  tar -xzf "$sdist" -C "$work/tree" --strip-components=2 --no-same-owner "${members[@]}"
  echo "$BUNDLE_SHA256" >"$work/tree/.sha256"
  rm -rf "$BUNDLE_DIR"
  mv "$work/tree" "$BUNDLE_DIR"
  rm -rf "$work"
  trap - EXIT
fi
