"""Times the multiclass leaf-split passes (n_leaf_splits) on the synthetic
problem of bench_multiclass.py: a fit with 0, 1 and 2 passes (same rounds,
depth, bins and learning rate), the time the passes add, their node counts
and the test log loss and accuracy. The peers have no such passes, so only
korvane is timed.

Usage (korvane installed; pip install '.[bench]' adds the peers): [taskset -c 0,1] python3 bench/bench_multiclass_leaf_splits.py [--quick]
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_multiclass import BINS, LAMBDA, LR, make_problem, scores_of, threads  # noqa: E402

import korvane  # noqa: E402

ROUNDS, DEPTH = 30, 6


def node_count(m):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m.json")
        m.save_model(path)
        return sum(len(t["split_features"]) for t in json.load(open(path))["model"]["trees"])


def main():
    quick = "--quick" in sys.argv
    x, y, tx, ty = make_problem(quick)
    print(f"{len(x)} x {x.shape[1]} train, {len(tx)} test, {ROUNDS} rounds, depth {DEPTH}, "
          f"{threads()} threads, load {os.getloadavg()[0]:.1f}")
    base = None
    for passes in (0, 1, 2):
        m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=DEPTH, learning_rate=LR,
                                 lambda_reg=LAMBDA, seed=1, n_leaf_splits=passes)
        t0 = time.perf_counter()
        m.fit(x, y, ROUNDS)
        fit = time.perf_counter() - t0
        base = fit if base is None else base
        loss, acc = scores_of(ty, m.predict(tx).reshape(len(tx), m.n_classes()))
        print(f"n_leaf_splits={passes}: fit {fit:7.2f} s (+{fit - base:6.2f} s)  nodes {node_count(m):7d}  "
              f"log loss {loss:.4f}  accuracy {acc:.4f}")


if __name__ == "__main__":
    main()
