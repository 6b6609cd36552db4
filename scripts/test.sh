#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the cuda build compiles and links (when nvcc is present), with ptxas figures;
#   2. the cpu build and its tests;
#   3. the Python tests of the module (pytest, one run per subprocess);
#   4. the frame handshake under ThreadSanitizer (a small build of its own);
#   5. the cpu tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
JOBS="${JOBS:-$(nproc)}"
BUILD="${BUILD_ROOT:-$ROOT/build}"
mkdir -p "$BUILD"
# Stage headers carry the seconds since the start, to keep an eye on CI time.
stage() { echo "== $* (at ${SECONDS} s)"; }

bash scripts/install_deps.sh
PY="$(scripts/find_python.sh)"

if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="$PATH:/usr/local/cuda/bin"
  stage "cuda build (compile and link for sm_80, sm_86, sm_89, sm_120)"
  cmake -S . -B "$BUILD/cuda" -G Ninja -DSOLVER_BACKEND=cuda -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$PY" >"$BUILD/cuda-configure.log" 2>&1 || { cat "$BUILD/cuda-configure.log"; exit 1; }
  cmake --build "$BUILD/cuda" -j "$JOBS" >"$BUILD/cuda-build.log" 2>&1 || { tail -n 80 "$BUILD/cuda-build.log"; exit 1; }
  # Registers and spills of every kernel, per architecture.
  python3 scripts/ptxas_summary.py "$BUILD/cuda-build.log" || true
else
  stage "nvcc not found: skipping the cuda build"
fi

stage "cpu build"
cmake -S . -B "$BUILD/cpu" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD/cpu" -j "$JOBS"
stage "cpu tests"
(cd "$BUILD/cpu" && ctest --output-on-failure -j "$JOBS")

stage "Python tests"
SOLVER_MODULE_DIR="$BUILD/cpu/bindings" "$PY" -m pytest -q -p no:cacheprovider --basetemp="$BUILD/pytest" tests/python

stage "frame handshake under ThreadSanitizer"
cmake -S . -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DSOLVER_TSAN=ON -DSOLVER_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD/tsan" -j "$JOBS"
# A hang fails within two minutes instead of holding CI.
TSAN_OPTIONS="halt_on_error=1" timeout 120 "$BUILD/tsan/tests/tsan/test_handshake_tsan"

stage "cpu tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DSOLVER_SANITIZE=ON \
      -DSOLVER_BUILD_BENCHMARKS=OFF -DSOLVER_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$BUILD/asan" && ctest --output-on-failure -j "$JOBS")
stage "all tests passed"
