"""Times KorvaneDataset construction (copy, checks and binning) on a
1,000,000 x 50 float64 matrix of standard normal values with 5% NaN.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_dataset.py [rows] [cols] [repeats]
The dataset bins on the process-wide default pool (every available core).
"""
import sys
import time

import numpy as np

import korvane


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.05] = np.nan
    y = rng.normal(size=rows)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        d = korvane.KorvaneDataset(x, y)
        best = min(best, time.perf_counter() - t0)
        assert d.n_rows == rows and d.n_features == cols
        del d
    print(f"KorvaneDataset {rows} x {cols} float64 (normal, 5% NaN): "
          f"{best:.3f} s, {rows / best:.0f} rows/s (best of {repeats})")


if __name__ == "__main__":
    main()
