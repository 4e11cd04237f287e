"""Throughput of the posterior-encoding functions on 1M rows x 3 key columns.

Usage (korvane installed, e.g. pip install '.[bench]'):
    python3 bench/bench_pcf.py
Reports rows per second (best of several repeats) for each step; the
posterior steps fit on the 1M keys and encode the same 1M keys again (the
out-of-fold step encodes both the fit rows and the apply rows). Full tuple
keys are nearly all distinct here (about 950k keys), so their tables do not
fit in cache.
"""
import time

import numpy as np

import korvane

N_ROWS = 1_000_000
N_CLASSES = 3
REPEATS = 5


def best_rate(fn, rows):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return rows / best


def main():
    rng = np.random.default_rng(0)
    # Three categorical columns of cardinalities 50, 200 and 1000.
    x = np.column_stack([rng.integers(0, c, N_ROWS) for c in (50, 200, 1000)]).astype(np.float64)
    y = rng.integers(0, N_CLASSES, N_ROWS).astype(np.int64)
    folds = rng.integers(0, 5, N_ROWS).astype(np.int64)
    prior = [1.0 / N_CLASSES] * N_CLASSES
    cols = [0, 1, 2]
    keys_full = korvane.pcf_hash_keys(x, cols, 0)
    keys_mod = korvane.pcf_hash_keys(x, cols, 100_000)

    results = [
        ("pcf_hash_keys, full tuple keys (hash_bins=0)",
         best_rate(lambda: korvane.pcf_hash_keys(x, cols, 0), N_ROWS)),
        ("pcf_hash_keys, hash_bins=100000",
         best_rate(lambda: korvane.pcf_hash_keys(x, cols, 100_000), N_ROWS)),
        ("pcf_hash_keys, Fortran-ordered x, hash_bins=0",
         best_rate(lambda: korvane.pcf_hash_keys(np.asfortranarray(x), cols, 0), N_ROWS)),
        ("pcf_posterior_apply, hash_bins=100000 keys",
         best_rate(lambda: korvane.pcf_posterior_apply(keys_mod, y, keys_mod, N_CLASSES, 10.0,
                                                       prior), N_ROWS)),
        ("pcf_posterior_oof_apply, 5 folds, hash_bins=100000 keys",
         best_rate(lambda: korvane.pcf_posterior_oof_apply(keys_mod, y, folds, keys_mod,
                                                           N_CLASSES, 10.0, prior), N_ROWS)),
        ("pcf_posterior_oof_apply, 5 folds, full tuple keys",
         best_rate(lambda: korvane.pcf_posterior_oof_apply(keys_full, y, folds, keys_full,
                                                           N_CLASSES, 10.0, prior), N_ROWS)),
    ]
    print(f"{N_ROWS} rows x 3 key columns, {N_CLASSES} classes, best of {REPEATS}")
    for name, rate in results:
        print(f"  {name:58s} {rate / 1e6:8.2f} M rows/s")


if __name__ == "__main__":
    main()
