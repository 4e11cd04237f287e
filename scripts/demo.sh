#!/usr/bin/env bash
# Builds and installs korvane, then runs a short end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore .
python3 examples/demo.py
