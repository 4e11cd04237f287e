"""Times korvane's grow policies against lightgbm and xgboost (optional,
when installed) on the synthetic binary problem of bench_fit.py, with the
same rounds, bins, learning rate and L2 penalty, on all cores:

  leaf-wise     korvane grow_policy="leafwise", max_leaves 31 and 255
                lightgbm num_leaves, xgboost grow_policy="lossguide" (hist)
  extra-trees   korvane extra_trees=True (depth-wise, depth 6)
                lightgbm extra_trees=True (depth 6, 64 leaves)
  oblivious     korvane grow_policy="oblivious", depth 6 and 8, next to
                korvane's depth-wise grower (no peer grows such trees)

Prints seconds per round (the rounds alone: each library bins the rows
first, untimed), the ratio to korvane's and the test AUC.
Defaults: 1,000,000 x 28 train, 200,000 test rows, 100 rounds, 256 bins,
learning rate 0.1, lambda 1. --rows and --rounds shorten a run on a busy
machine (the load average is printed with the figures).

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_growers.py [--rows N] [--rounds R] [--only NAME]
       (prefix `taskset -c 0` for the one-thread comparison)
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import auc, available  # noqa: E402

BINS, LR, LAMBDA = 256, 0.1, 1.0
# The processors this process may run on: under `taskset -c 0` every
# library runs one thread, a comparison that a busy machine disturbs less.
THREADS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def make_binary(n, n_test):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n + n_test, 28))
    w = rng.normal(size=8)
    f = x[:, :8] @ w + np.sin(3 * x[:, 8]) + x[:, 9] * x[:, 10] - np.abs(x[:, 11])
    y = (f + rng.logistic(size=len(f)) > 0).astype(np.float64)
    return x[:n], y[:n], x[n:], y[n:]


# Each runner bins the training rows first, untimed, and times the rounds
# alone: the figures are seconds per boosting round.
def korvane_fit(rounds, **kw):
    def run(x, y, xt):
        import korvane
        ds = korvane.KorvaneDataset(x, y, num_bins=BINS)
        m = korvane.KorvaneModel(task="binary", learning_rate=LR, num_bins=BINS, lambda_reg=LAMBDA,
                                 min_child_weight=1.0, **kw)
        t0 = time.perf_counter()
        m.fit_binned(ds, rounds)
        return time.perf_counter() - t0, m.predict(xt)
    return run


def lightgbm_fit(rounds, **kw):
    def run(x, y, xt):
        import lightgbm as lgb
        params = dict(objective="binary", learning_rate=LR, max_bin=BINS - 1, lambda_l2=LAMBDA,
                      min_child_weight=1.0, min_data_in_leaf=1, num_threads=THREADS, verbose=-1, **kw)
        ds = lgb.Dataset(x, y, params=params).construct()
        t0 = time.perf_counter()
        booster = lgb.train(params, ds, num_boost_round=rounds)
        return time.perf_counter() - t0, booster.predict(xt, raw_score=True)
    return run


def xgboost_fit(rounds, **kw):
    def run(x, y, xt):
        import xgboost as xgb
        params = dict(objective="binary:logistic", eta=LR, max_bin=BINS, reg_lambda=LAMBDA,
                      min_child_weight=1.0, tree_method="hist", nthread=THREADS, **kw)
        dm = xgb.QuantileDMatrix(x, y, max_bin=BINS, nthread=THREADS)
        t0 = time.perf_counter()
        booster = xgb.train(params, dm, num_boost_round=rounds)
        return time.perf_counter() - t0, booster.predict(xgb.DMatrix(xt), output_margin=True)
    return run


def groups(rounds):
    g = {}
    for leaves in (31, 255):
        g[f"leaf-wise, {leaves} leaves"] = [
            ("korvane", korvane_fit(rounds, grow_policy="leafwise", max_leaves=leaves, max_depth=64)),
            ("lightgbm", lightgbm_fit(rounds, num_leaves=leaves, max_depth=-1)),
            ("xgboost", xgboost_fit(rounds, grow_policy="lossguide", max_leaves=leaves, max_depth=0)),
        ]
    g["extra-trees, depth 6"] = [
        ("korvane", korvane_fit(rounds, extra_trees=True, max_depth=6)),
        ("lightgbm", lightgbm_fit(rounds, extra_trees=True, max_depth=6, num_leaves=64)),
    ]
    for depth in (6, 8):
        g[f"oblivious, depth {depth}"] = [
            ("korvane oblivious", korvane_fit(rounds, grow_policy="oblivious", max_depth=depth)),
            ("korvane depth-wise", korvane_fit(rounds, max_depth=depth)),
        ]
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--only", default="", help="run the groups whose name contains this text")
    a = ap.parse_args()
    x, y, xt, yt = make_binary(a.rows, a.rows // 5)
    print(f"binary {a.rows:,} x 28 train, {len(yt):,} test, {a.rounds} rounds, {BINS} bins, "
          f"learning rate {LR}, lambda {LAMBDA}, {THREADS} cores, load average {os.getloadavg()[0]:.1f}")
    for name, runners in groups(a.rounds).items():
        if a.only not in name:
            continue
        print(f"\n{name}")
        base = None
        for lib, run in runners:
            if not available(lib.split()[0]):
                continue
            secs, pred = run(x, y, xt)
            per_round = secs / a.rounds
            base = base or per_round
            print(f"  {lib:19s} {per_round:7.3f} s/round ({per_round / base:5.2f}x)  "
                  f"AUC {auc(yt, np.asarray(pred, dtype=np.float64)):.5f}", flush=True)


if __name__ == "__main__":
    main()
