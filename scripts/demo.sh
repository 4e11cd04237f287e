#!/usr/bin/env bash
# Builds and installs korvane, then runs a short end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
korvane_python_env
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
echo "== Building and installing korvane into $(python3 -c 'import sys; print(sys.prefix)') (about a minute on 8 cores)"
python3 -m pip install -q --disable-pip-version-check .
# The README's Quick start uses scikit-learn's data sets; the demo itself does not.
echo "== Installing scikit-learn for the README's Quick start"
python3 -m pip install -q --disable-pip-version-check scikit-learn
python3 examples/demo.py
