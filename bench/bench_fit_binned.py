"""Seconds per boosting round of fit_binned: 100 rounds, depth 6, on a
1,000,000 x 28 synthetic binary problem (256 bins, learning rate 0.1,
lambda 1). When lightgbm or xgboost is installed, the same data is trained
with matching settings and the time ratios are printed.

Usage (korvane installed; pip install '.[bench]' adds the peers):
    python3 bench/bench_fit_binned.py [--rows N]
"""
import argparse
import os
import time

import numpy as np

import korvane

ROUNDS, DEPTH, BINS, LR, LAMBDA = 100, 6, 256, 0.1, 1.0


def make_data(n_rows, n_features, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    w = rng.normal(size=n_features) / np.sqrt(n_features)
    margin = x @ w + 0.5 * np.sin(3 * x[:, 0]) * x[:, 1] + 0.3 * (x[:, 2] > 0.5)
    y = (margin + rng.logistic(size=n_rows) * 0.5 > 0).astype(np.float64)
    return x, y


def bench_korvane(x, y):
    t0 = time.perf_counter()
    ds = korvane.KorvaneDataset(x, y, num_bins=BINS)
    t_bin = time.perf_counter() - t0
    m = korvane.KorvaneModel(task="binary", max_depth=DEPTH, learning_rate=LR, lambda_reg=LAMBDA,
                             num_bins=BINS, min_child_weight=1.0, seed=1)
    t0 = time.perf_counter()
    m.fit_binned(ds, ROUNDS)
    t_fit = time.perf_counter() - t0
    return t_bin, t_fit, m


def bench_lightgbm(x, y):
    import lightgbm as lgb
    params = dict(objective="binary", max_depth=DEPTH, num_leaves=2 ** DEPTH, learning_rate=LR,
                  lambda_l2=LAMBDA, max_bin=BINS - 1, min_child_weight=1.0, min_data_in_leaf=1,
                  num_threads=os.cpu_count(), verbose=-1, force_col_wise=True)
    ds = lgb.Dataset(x, y, params=params, free_raw_data=False)
    ds.construct()
    t0 = time.perf_counter()
    lgb.train(params, ds, num_boost_round=ROUNDS)
    return time.perf_counter() - t0


def bench_xgboost(x, y):
    import xgboost as xgb
    dm = xgb.QuantileDMatrix(x, y, max_bin=BINS)
    params = dict(objective="binary:logistic", max_depth=DEPTH, eta=LR, reg_lambda=LAMBDA,
                  tree_method="hist", max_bin=BINS, min_child_weight=1.0,
                  nthread=os.cpu_count())
    t0 = time.perf_counter()
    xgb.train(params, dm, num_boost_round=ROUNDS)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=28)
    args = ap.parse_args()
    x, y = make_data(args.rows, args.features)
    print(f"data: {args.rows} x {args.features}, {ROUNDS} rounds, depth {DEPTH}, {BINS} bins, "
          f"lr {LR}, lambda {LAMBDA}, {os.cpu_count()} CPUs")
    t_bin, t_fit, m = bench_korvane(x, y)
    print(f"korvane: binning {t_bin:.2f} s, fit_binned {t_fit:.2f} s = {t_fit / ROUNDS:.4f} s/round, "
          f"{m.n_trees()} trees")
    for name, fn in (("lightgbm", bench_lightgbm), ("xgboost", bench_xgboost)):
        try:
            t = fn(x, y)
        except ImportError:
            print(f"{name}: not installed")
            continue
        print(f"{name}: {t:.2f} s = {t / ROUNDS:.4f} s/round; korvane / {name} = {t_fit / t:.2f}")


if __name__ == "__main__":
    main()
