#!/usr/bin/env bash
# Builds and installs korvane, then runs a short end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
korvane_python_env
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
echo "== Building and installing korvane into $(python3 -c 'import sys; print(sys.prefix)') (about a minute on 8 cores)"
python3 -m pip install -q --disable-pip-version-check .
python3 examples/demo.py
