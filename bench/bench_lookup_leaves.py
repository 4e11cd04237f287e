"""Times categorical lookup leaves and leaf experts against plain trees,
and next to lightgbm (optional, when installed):

  lookups       1,000,000 x 28 binary rows, 8 categorical columns of 10 to
                1,000 categories, depth 6: seconds per round of plain trees,
                of cat_lookup_smooth=1 and of adaptive_leaf_experts=True
                (with cat_lookup_smooth=1); test AUC. lightgbm with its
                categorical splits on the same columns (depth 6, 64 leaves).
  linear        a piecewise-linear regression target on 10 numeric columns:
                korvane adaptive_leaf_experts=True against lightgbm
                linear_tree=True (depth 6, 64 leaves); test RMSE and time.

Each library bins the rows first, untimed; the figures are the rounds
alone. --rows and --rounds shorten a run on a busy machine (the load
average is printed with the figures).

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_lookup_leaves.py [--rows N] [--rounds R] [--only NAME]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import auc, available  # noqa: E402

BINS, LR, LAMBDA, DEPTH = 256, 0.1, 1.0, 6
THREADS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
CARDINALITIES = (10, 20, 50, 100, 200, 400, 700, 1000)


def make_categorical(n, n_test):
    """8 categorical columns (10 to 1,000 categories) with random effects, 20 numeric."""
    rng = np.random.default_rng(11)
    total = n + n_test
    cats = [rng.integers(0, k, size=total) for k in CARDINALITIES]
    f = np.zeros(total)
    for k, c in zip(CARDINALITIES, cats):
        f += rng.normal(scale=0.6, size=k)[c]
    num = rng.normal(size=(total, 20))
    f += num[:, :4] @ rng.normal(size=4) + np.sin(2 * num[:, 4])
    y = (f + rng.logistic(size=total) > 0).astype(np.float64)
    x = np.column_stack([np.column_stack(cats).astype(np.float64), num])
    return x[:n], y[:n], x[n:], y[n:]


def make_piecewise_linear(n, n_test):
    rng = np.random.default_rng(12)
    x = rng.normal(size=(n + n_test, 10))
    y = np.where(x[:, 0] > 0, 2.0 * x[:, 1] - x[:, 2], -x[:, 1] + 0.5 * x[:, 3]) + x[:, 4] * 0.3
    y = y + 0.2 * rng.normal(size=len(y))
    return x[:n], y[:n], x[n:], y[n:]


def korvane_fit(task, rounds, cat_features, **kw):
    def run(x, y, xt):
        import korvane
        ds = korvane.KorvaneDataset(x, y, cat_features=cat_features, num_bins=BINS)
        m = korvane.KorvaneModel(task=task, learning_rate=LR, num_bins=BINS, lambda_reg=LAMBDA, max_depth=DEPTH,
                                 cat_features=cat_features, **kw)
        t0 = time.perf_counter()
        m.fit_binned(ds, rounds)
        return time.perf_counter() - t0, m.predict(xt)
    return run


def lightgbm_fit(objective, rounds, categorical, **kw):
    def run(x, y, xt):
        import lightgbm as lgb
        params = dict(objective=objective, learning_rate=LR, max_bin=BINS - 1, lambda_l2=LAMBDA, max_depth=DEPTH,
                      num_leaves=2 ** DEPTH, num_threads=THREADS, verbose=-1, **kw)
        ds = lgb.Dataset(x, y, params=params, categorical_feature=categorical or "auto").construct()
        t0 = time.perf_counter()
        booster = lgb.train(params, ds, num_boost_round=rounds)
        return time.perf_counter() - t0, booster.predict(xt, raw_score=True)
    return run


def groups(rounds):
    cats = [True] * 8 + [False] * 20
    g = {}
    g["lookups (binary, 8 categorical columns)"] = ("binary", make_categorical, [
        ("korvane plain", korvane_fit("binary", rounds, cats)),
        ("korvane cat_lookup_smooth", korvane_fit("binary", rounds, cats, cat_lookup_smooth=1.0)),
        ("korvane experts", korvane_fit("binary", rounds, cats, adaptive_leaf_experts=True, cat_lookup_smooth=1.0)),
        ("lightgbm categorical", lightgbm_fit("binary", rounds, list(range(8)))),
    ])
    g["linear (regression, piecewise-linear target)"] = ("regression", make_piecewise_linear, [
        ("korvane plain", korvane_fit("regression", rounds, [])),
        ("korvane experts", korvane_fit("regression", rounds, [], adaptive_leaf_experts=True)),
        ("lightgbm linear_tree", lightgbm_fit("regression", rounds, None, linear_tree=True)),
    ])
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--only", default="", help="run the groups whose name contains this text")
    a = ap.parse_args()
    print(f"{a.rows:,} train rows, {a.rows // 5:,} test, {a.rounds} rounds, depth {DEPTH}, {BINS} bins, "
          f"learning rate {LR}, lambda {LAMBDA}, {THREADS} cores, load average {os.getloadavg()[0]:.1f}")
    for name, (task, make, runners) in groups(a.rounds).items():
        if a.only not in name:
            continue
        x, y, xt, yt = make(a.rows, a.rows // 5)
        print(f"\n{name}")
        base = None
        for lib, run in runners:
            if not available(lib.split()[0]):
                continue
            secs, pred = run(x, y, xt)
            pred = np.asarray(pred, dtype=np.float64)
            per_round = secs / a.rounds
            base = base or per_round
            score = (f"AUC {auc(yt, pred):.5f}" if task == "binary"
                     else f"RMSE {np.sqrt(np.mean((pred - yt) ** 2)):.5f}")
            print(f"  {lib:27s} {per_round:7.3f} s/round ({per_round / base:5.2f}x)  {score}", flush=True)


if __name__ == "__main__":
    main()
