"""Times training with row and feature sampling against lightgbm and
xgboost (when installed; optional) on the 1,000,000 x 28 binary problem of
bench_fit.py (200,000 test rows), 100 rounds, depth 6, all cores:

  korvane   default | subsample_rate 0.5 | GOSS 0.2 / 0.1 | colsample_bytree 0.5
            | cyclic features, one tree per round, adaptive order
  lightgbm  default | bagging 0.5 | GOSS 0.2 / 0.1 | feature_fraction 0.5
  xgboost   default | subsample 0.5 | colsample_bytree 0.5

Prints one line per run: seconds per round and the test AUC.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_sampling.py [--rows N] [--rounds N]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import BINS, DEPTH, LAMBDA, LR, auc, available, make_problem  # noqa: E402

KORVANE = {
    "default": {},
    "subsample 0.5": dict(subsample_rate=0.5),
    "GOSS 0.2/0.1": dict(goss_top_rate=0.2, goss_other_rate=0.1),
    "colsample 0.5": dict(colsample_bytree=0.5),
    "cyclic adaptive": dict(cyclic_features=True, cyclic_max_features_per_round=1,
                            adaptive_cyclic_order=True),
}
LIGHTGBM = {
    "default": {},
    "bagging 0.5": dict(bagging_fraction=0.5, bagging_freq=1),
    "GOSS 0.2/0.1": dict(data_sample_strategy="goss", top_rate=0.2, other_rate=0.1),
    "feature_fraction 0.5": dict(feature_fraction=0.5),
}
XGBOOST = {
    "default": {},
    "subsample 0.5": dict(subsample=0.5),
    "colsample_bytree 0.5": dict(colsample_bytree=0.5),
}


def run_korvane(kw, x, y, xt, rounds):
    import korvane
    m = korvane.KorvaneModel(task="binary", learning_rate=LR, max_depth=DEPTH, num_bins=BINS,
                             lambda_reg=LAMBDA, min_child_weight=1.0, seed=1, **kw)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    return time.perf_counter() - t0, m.predict(xt)


def run_lightgbm(kw, x, y, xt, rounds):
    import lightgbm as lgb
    params = dict(objective="binary", learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                  max_bin=BINS, lambda_l2=LAMBDA, min_child_weight=1.0, min_data_in_leaf=1,
                  num_threads=os.cpu_count(), verbose=-1, seed=1, **kw)
    t0 = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
    return time.perf_counter() - t0, booster.predict(xt, raw_score=True)


def run_xgboost(kw, x, y, xt, rounds):
    import xgboost as xgb
    params = dict(objective="binary:logistic", eta=LR, max_depth=DEPTH, max_bin=BINS,
                  reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist",
                  nthread=os.cpu_count(), seed=1, **kw)
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    return time.perf_counter() - t0, booster.predict(xgb.DMatrix(xt), output_margin=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=100)
    args = ap.parse_args()
    x, y, xt, yt = make_problem("binary", quick=False)
    x, y = x[:args.rows], y[:args.rows]
    print(f"{len(x)} x {x.shape[1]} binary, {len(xt)} test rows, {args.rounds} rounds, depth {DEPTH}; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for lib, runner, configs in (("korvane", run_korvane, KORVANE), ("lightgbm", run_lightgbm, LIGHTGBM),
                                 ("xgboost", run_xgboost, XGBOOST)):
        if not available(lib):
            print(f"{lib:9s} not installed")
            continue
        for name, kw in configs.items():
            seconds, pred = runner(kw, x, y, xt, args.rounds)
            print(f"{lib:9s} {name:22s} {seconds / args.rounds:8.4f} s/round   AUC {auc(yt, pred):.5f}",
                  flush=True)


if __name__ == "__main__":
    main()
