#!/usr/bin/env bash
# Runs a built-in case from a fresh clone: installs what is missing, builds the
# Python module (cpu build), runs the case in run/ and says where its outputs are.
#   bash scripts/run_example.sh [riem|wedge_shock_study|gaussian_pulse]   (default: riem)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
CASE="${1:-riem}"
case "$CASE" in
  riem|wedge_shock_study|gaussian_pulse) ;;
  *) echo "run_example: unknown case '$CASE' (riem, wedge_shock_study or gaussian_pulse)" >&2; exit 2 ;;
esac

bash scripts/install_deps.sh
PY="$(scripts/find_python.sh)"
echo "== building the module (build/cpu)"
cmake -S . -B build/cpu -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/cpu --target solver -j "${JOBS:-$(nproc)}"

# The built-in cases read ../Examples/<Case>/: run/ sits beside Examples/.
mkdir -p run
cd run
echo "== running solver.$CASE() in $ROOT/run"
start=$(date +%s)
stamp="$(mktemp)"
trap 'rm -f "$stamp"' EXIT
PYTHONPATH="$ROOT/build/cpu/bindings${PYTHONPATH:+:$PYTHONPATH}" "$PY" -c "import solver; solver.$CASE()"
echo "== done in $(( $(date +%s) - start )) s; outputs:"
# Only what this run wrote (earlier runs of other cases share the folder).
shopt -s nullglob
for f in *_snapshot_*; do [ "$f" -nt "$stamp" ] && echo "  snapshot (HDF5): $ROOT/run/$f"; done
for f in *.mp4; do [ "$f" -nt "$stamp" ] && echo "  video:           $ROOT/run/$f"; done
echo "  logs:            $ROOT/run/logs/ and $ROOT/run/Runtime.log"
if [ "$CASE" = gaussian_pulse ]; then echo "  probe signals:   $ROOT/Results/res_2x/"; fi
