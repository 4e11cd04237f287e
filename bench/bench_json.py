"""Model-file JSON speed next to Python's json module on the same bytes.

Runs the C++ bench (which writes and reads a ~100 MB document of the model
file's value kinds, section by section, and leaves the bytes on disk), then
times json.loads and json.dumps on those same bytes and prints MB/s side by
side (median of several runs).

    cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
    cmake --build build/bench --target bench_json
    python3 bench/bench_json.py build/bench/bench_json
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPEATS = 3


def median_seconds(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench_json"
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([binary, tmp], check=True, capture_output=True, text=True).stdout
        rows = [line.split() for line in out.strip().splitlines()[1:]]
        print(f"{'section':<14} {'MB':>7} {'C++ write':>10} {'C++ read':>9} {'py dumps':>9} {'py loads':>9}   (MB/s)")
        for name, mb, cpp_write, cpp_read in rows:
            path = os.path.join(tmp, f"bench_json_{name}.json")
            with open(path, "rb") as f:
                data = f.read()
            size = len(data) / 1e6
            value = json.loads(data)
            loads = median_seconds(lambda: json.loads(data))
            # Python writes compact output too; its float text differs only in
            # the exponent form.
            dumps = median_seconds(lambda: json.dumps(value, separators=(",", ":")))
            del value
            print(f"{name:<14} {float(mb):>7.1f} {float(cpp_write):>10.0f} {float(cpp_read):>9.0f} "
                  f"{size / dumps:>9.0f} {size / loads:>9.0f}")


if __name__ == "__main__":
    main()
