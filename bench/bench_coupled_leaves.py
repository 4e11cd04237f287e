"""Times the multi-output multiclass fit with coupled class leaves
(multiclass_coupled_leaves) against the plain multi-output fit on
scikit-learn's bundled load_digits (1,797 x 64, 10 classes), 100 rounds,
learning rate 0.1, lambda 1, at depths 4 and 6: best of --repeats fits
each, interleaved, and the ratio of the two. The coupled road scores every
split with the full class Hessian (two K x K solves per candidate) and
fits each node's K values jointly.

On a loaded machine trust the ratio more than the seconds; run it under
taskset to pin both fits to the same cores (the fit pool sizes itself to
the processors the process may use).

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_coupled_leaves.py [--repeats=3] [--depths=4,6]
"""
import os
import sys
import time

import numpy as np


def fit_seconds(x, y, coupled, depth):
    import korvane
    m = korvane.KorvaneModel(task="multiclass", multi_output_tree=True, learning_rate=0.1, max_depth=depth,
                             lambda_reg=1.0, multiclass_coupled_leaves=coupled)
    t0 = time.perf_counter()
    m.fit(x, y, 100)
    return time.perf_counter() - t0


def main():
    from sklearn.datasets import load_digits
    repeats, depths = 3, [4, 6]
    for arg in sys.argv[1:]:
        if arg.startswith("--repeats="):
            repeats = int(arg.split("=", 1)[1])
        if arg.startswith("--depths="):
            depths = [int(d) for d in arg.split("=", 1)[1].split(",")]
    x, y = load_digits(return_X_y=True)
    x, y = x.astype(np.float64), y.astype(np.float64)
    print(f"load_digits {x.shape[0]} x {x.shape[1]}, 10 classes, 100 rounds, "
          f"{len(os.sched_getaffinity(0))} cores, load average {os.getloadavg()[0]:.1f}")
    print(f"{'depth':>5} {'plain s':>8} {'coupled s':>9} {'ratio':>6}")
    for depth in depths:
        plain, coupled = [], []
        for _ in range(repeats):
            plain.append(fit_seconds(x, y, False, depth))
            coupled.append(fit_seconds(x, y, True, depth))
        print(f"{depth:5d} {min(plain):8.3f} {min(coupled):9.3f} {min(coupled) / min(plain):6.2f}", flush=True)


if __name__ == "__main__":
    main()
