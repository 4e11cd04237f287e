#!/usr/bin/env bash
# Installs everything the tests need, then runs every test: the engine's C++
# tests under AddressSanitizer + UBSan, and the Python tests against the
# installed release module. Python packages go into the active virtual
# environment, else into .venv in the checkout (see scripts/env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

if ! [ -f /usr/include/gtest/gtest.h ]; then korvane_apt_install libgtest-dev; fi
korvane_python_env
python3 -m pip install -q --disable-pip-version-check numpy pytest scikit-learn

echo "== Include layers"
python3 scripts/check_layers.py

echo "== C++ engine tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== Python tests (installed release module)"
python3 -m pip install -q --disable-pip-version-check .
cd tests/python
python3 -m pytest -q -p no:cacheprovider .
