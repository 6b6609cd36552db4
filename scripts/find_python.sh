#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter (PATH first, then pyenv).
set -euo pipefail
if [ -n "${SOLVER_PYTHON:-}" ]; then echo "$SOLVER_PYTHON"; exit 0; fi
if command -v python3.12 >/dev/null 2>&1 && python3.12 -c "" >/dev/null 2>&1; then
  command -v python3.12; exit 0
fi
root="${PYENV_ROOT:-$HOME/.pyenv}"
for p in "$root"/versions/3.12*/bin/python3.12; do
  if [ -x "$p" ]; then echo "$p"; exit 0; fi
done
echo "find_python: CPython 3.12 not found (install it, or set SOLVER_PYTHON)" >&2
exit 1
