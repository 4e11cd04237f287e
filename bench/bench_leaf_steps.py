"""Seconds per round of the leaf steps on a 1,000,000 x 28 regression
problem (the features of bench_fit.py's binary problem, a continuous target),
depth 6, beside the plain model:

  - leaf_median and leaf_mad_clip (the robust refit: one routing pass, per-leaf sorts);
  - honest (half the rows grow the tree, the rest re-estimate its leaves),
    and honest with complement_debias_mode 1 (the honest grower);
  - leaf_eb from its first eligible tree, and the same step once the model
    holds --eb-trees trees (timed on --eb-rows rows, where the walk over
    every earlier value dominates);
  - expert_leaf_admission;
  - lightgbm and xgboost on the same data, plain (they have none of these
    steps: times only).

Every figure is printed with the machine's load average, since the machine
may be shared.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_leaf_steps.py
           [--rows N] [--rounds N] [--eb-rows N] [--eb-trees N] [--no-peers]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import BINS, DEPTH, LAMBDA, LR, available  # noqa: E402

STEPS = {
    "plain": {},
    "leaf_median": dict(leaf_median=True),
    "leaf_mad_clip 2": dict(leaf_mad_clip=2.0),
    "honest": dict(honest=True),
    "honest, complement_debias_mode 1": dict(honest=True, complement_debias_mode=1),
    "leaf_eb (min 5 trees)": dict(leaf_eb=True, leaf_eb_min_trees=5),
    "sibling 0.3 + cap 1": dict(leaf_sibling_smooth=0.3, newton_decrement_cap=1.0),
    "expert_leaf_admission": dict(expert_leaf_admission=True),
}


def make_regression(rows, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 28))
    w = rng.normal(size=8)
    f = x[:, :8] @ w + np.sin(3 * x[:, 8]) + x[:, 9] * x[:, 10] - np.abs(x[:, 11])
    return x, f + 0.5 * rng.standard_t(3, size=rows)


def fit_seconds(kw, x, y, rounds):
    import korvane
    m = korvane.KorvaneModel(learning_rate=LR, max_depth=DEPTH, num_bins=BINS, lambda_reg=LAMBDA,
                             min_child_weight=1.0, seed=1, **kw)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    return time.perf_counter() - t0


def peer_seconds(lib, x, y, rounds):
    t0 = time.perf_counter()
    if lib == "lightgbm":
        import lightgbm as lgb
        params = dict(objective="regression", learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                      max_bin=BINS, lambda_l2=LAMBDA, min_child_weight=1.0, min_data_in_leaf=1,
                      num_threads=os.cpu_count(), verbose=-1, seed=1)
        lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
    else:
        import xgboost as xgb
        params = dict(objective="reg:squarederror", eta=LR, max_depth=DEPTH, max_bin=BINS,
                      reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist", seed=1,
                      nthread=os.cpu_count())
        xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    return time.perf_counter() - t0


def line(label, seconds, rounds):
    print(f"{label:36s} {seconds / rounds:8.4f} s/round   (load {os.getloadavg()[0]:.1f})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--eb-rows", type=int, default=20_000)
    ap.add_argument("--eb-trees", type=int, default=1000)
    ap.add_argument("--no-peers", action="store_true")
    args = ap.parse_args()

    x, y = make_regression(args.rows)
    print(f"{args.rows} x 28 regression, depth {DEPTH}, {args.rounds} rounds, "
          f"{len(os.sched_getaffinity(0))} cores")
    for label, kw in STEPS.items():
        line(label, fit_seconds(kw, x, y, args.rounds), args.rounds)
    if not args.no_peers:
        for lib in ("lightgbm", "xgboost"):
            if available(lib):
                line(f"{lib} (plain)", peer_seconds(lib, x, y, args.rounds), args.rounds)

    # leaf_eb walks every value of every earlier tree per new tree: its cost
    # per round grows with the ensemble, whatever the row count.
    xs, ys = make_regression(args.eb_rows, seed=8)
    for label, kw in (("plain", {}), ("leaf_eb", dict(leaf_eb=True, leaf_eb_min_trees=5))):
        line(f"{label}, {args.eb_trees} trees on {args.eb_rows} rows",
             fit_seconds(kw, xs, ys, args.eb_trees), args.eb_trees)


if __name__ == "__main__":
    main()
