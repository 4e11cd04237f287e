"""Seconds per round of korvane's optional depth-wise split searches next to
the plain depth-wise grower, on 1,000,000 x 28 rows (20 numeric columns and
8 categorical ones of 10 to 50 categories), depth 6, audit off (the
automatic split audit stays off at this size):

  plain        the depth-wise grower alone
  oblique      sparse_oblique_splits=True
  cat-pair     jit_catpair_enabled=True
  lookahead    lookahead_alpha=1.0 (the costly one: per node, every
               candidate's one-feature split plus two children searches)
  interval     interval_splits=True (root interval audit)

The binary target is an interaction of two categorical columns plus a
numeric effect. For cat-pair the test log-loss is printed next to
lightgbm's categorical splits (when installed) with the same rounds,
depth, bins and learning rate; no peer has the other searches.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_split_searches.py
           [--rows N] [--rounds R] [--lookahead-rounds R] [--only NAME[,NAME]]  (names: the settings above, lightgbm)
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import available  # noqa: E402

import korvane  # noqa: E402

BINS, LR, DEPTH = 256, 0.1, 6
N_NUMERIC, N_CAT = 20, 8


def make_problem(n, n_test, seed=11):
    rng = np.random.default_rng(seed)
    m = n + n_test
    num = rng.normal(size=(m, N_NUMERIC))
    sizes = rng.integers(10, 51, N_CAT)
    cats = np.column_stack([rng.integers(0, k, m) for k in sizes]).astype(np.float64)
    # Interaction of categories: each category of columns 0 and 1 gets a
    # random sign; the logit is their product, plus a numeric effect.
    s0 = rng.choice([-1.0, 1.0], sizes[0])
    s1 = rng.choice([-1.0, 1.0], sizes[1])
    logit = 1.5 * s0[cats[:, 0].astype(int)] * s1[cats[:, 1].astype(int)] + 0.5 * num[:, 0]
    y = (rng.uniform(size=m) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float64)
    x = np.column_stack([num, cats])
    return x[:n], y[:n], x[n:], y[n:]


def logloss(y, p):
    p = np.clip(p, 1e-12, 1 - 1e-12)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


SETTINGS = {
    "plain": {},
    "oblique": {"sparse_oblique_splits": True},
    "cat-pair": {"jit_catpair_enabled": True},
    "lookahead": {"lookahead_alpha": 1.0},
    "interval": {"interval_splits": True},
}


def run_korvane(name, x, y, xt, yt, rounds):
    m = korvane.KorvaneModel(task="binary", max_depth=DEPTH, num_bins=BINS, learning_rate=LR,
                             cat_features=[False] * N_NUMERIC + [True] * N_CAT, **SETTINGS[name])
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    seconds = (time.perf_counter() - t0) / rounds
    counts = m.split_op_counts()
    margins = m.predict(xt)
    return seconds, logloss(yt, 1.0 / (1.0 + np.exp(-margins))), counts


def run_lightgbm(x, y, xt, yt, rounds):
    import lightgbm as lgb

    params = dict(objective="binary", max_depth=DEPTH, num_leaves=2 ** DEPTH, learning_rate=LR,
                  max_bin=BINS, lambda_l2=1.0, verbose=-1)
    cat = list(range(N_NUMERIC, N_NUMERIC + N_CAT))
    ds = lgb.Dataset(x, y, categorical_feature=cat, free_raw_data=False,
                     params={"max_bin": BINS, "verbose": -1}).construct()
    t0 = time.perf_counter()
    b = lgb.train(params, ds, rounds)
    seconds = (time.perf_counter() - t0) / rounds
    return seconds, logloss(yt, b.predict(xt))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--lookahead-rounds", type=int, default=3)
    ap.add_argument("--only", default=None, help="one setting, or a comma-separated list")
    a = ap.parse_args()
    x, y, xt, yt = make_problem(a.rows, 200_000)
    print(f"rows {a.rows} x {x.shape[1]}, depth {DEPTH}, bins {BINS}; load {os.getloadavg()}")
    base = None
    for name in SETTINGS:
        if a.only and name not in a.only.split(","):
            continue
        rounds = a.lookahead_rounds if name == "lookahead" else a.rounds
        s, loss, counts = run_korvane(name, x, y, xt, yt, rounds)
        base = s if name == "plain" else base
        ratio = f"  x{s / base:.2f} of plain" if base else ""
        print(f"korvane {name:10s} {s:8.3f} s/round ({rounds} rounds){ratio}  test logloss "
              f"{loss:.4f}  split kinds {counts}")
    if available("lightgbm") and (a.only is None or {"cat-pair", "lightgbm"} & set(a.only.split(","))):
        s, loss = run_lightgbm(x, y, xt, yt, a.rounds)
        print(f"lightgbm categorical {s:8.3f} s/round ({a.rounds} rounds)  test logloss {loss:.4f}")
    print(f"load after {os.getloadavg()}")


if __name__ == "__main__":
    main()
