#!/usr/bin/env bash
# Regenerates the committed OpenGL 4.3 core loader under Rendering/glad/ with
# glad2 (PyPI), from the Khronos XML registry bundled with the generator. The build
# never runs this; the generated files are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="$(mktemp -d)/venv"
python3 -m venv "$VENV"
"$VENV/bin/pip" install -q --disable-pip-version-check "glad2==2.0.8"
rm -rf Rendering/glad/include Rendering/glad/src
"$VENV/bin/glad" --quiet --reproducible --api gl:core=4.3 --extensions "" --out-path Rendering/glad c
