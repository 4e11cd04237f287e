"""DART against its target: how far a DART fit gets on data whose answer is
known, beside the plain fit and, when installed, the DART of lightgbm
(boosting "dart") and xgboost (booster "dart") at the same drop rate,
learning rate and rounds.

  1. a noise-free line: x = 1,000 x 3 standard normal rows (seed 0),
     y = 10 x0 + 50, depth 3, learning rate 0.1; the slope of the
     prediction against x0 (the target is 10);
  2. scikit-learn's breast cancer set (rows permuted with seed 0, first 60%
     train, last 20% test), "binary", learning rate 0.1, 300 rounds; the
     test log loss.

Usage: PYTHONPATH=build/rel/python python3 bench/bench_dart.py [--long]
(--long adds 1,000 and 2,000 rounds on the line).
"""
import argparse
import importlib.util

import numpy as np

import korvane

LR = 0.1


def available(name):
    return importlib.util.find_spec(name) is not None


def fit_korvane(x, y, rounds, rate, task, depth, seed):
    m = korvane.KorvaneModel(task=task, learning_rate=LR, max_depth=depth, seed=seed, dart_rate=rate)
    m.fit(x, y, rounds)
    return lambda xt: np.asarray(m.predict(xt))


def fit_lightgbm(x, y, rounds, rate, task, depth, seed):
    import lightgbm
    params = dict(objective="binary" if task == "binary" else "regression", learning_rate=LR, max_depth=depth,
                  num_leaves=2 ** depth, seed=seed, verbose=-1)
    if rate > 0:
        params.update(boosting="dart", drop_rate=rate)
    booster = lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=rounds)
    # Margins for "binary", as korvane returns them.
    return lambda xt: booster.predict(xt, raw_score=task == "binary")


def fit_xgboost(x, y, rounds, rate, task, depth, seed):
    import xgboost
    params = dict(objective="binary:logistic" if task == "binary" else "reg:squarederror", eta=LR,
                  max_depth=depth, seed=seed)
    if rate > 0:
        params.update(booster="dart", rate_drop=rate)
    booster = xgboost.train(params, xgboost.DMatrix(x, y), num_boost_round=rounds)
    return lambda xt: booster.predict(xgboost.DMatrix(xt), output_margin=task == "binary")


def libraries():
    libs = {"korvane": fit_korvane}
    if available("lightgbm"):
        libs["lightgbm"] = fit_lightgbm
    if available("xgboost"):
        libs["xgboost"] = fit_xgboost
    return libs


def log_loss(y, margin):
    q = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))


def line_rows(long_runs):
    x = np.random.default_rng(0).standard_normal((1000, 3))
    y = 10 * x[:, 0] + 50
    rounds = (300, 1000, 2000) if long_runs else (300,)
    print("noise-free line 10 x0 + 50: slope of the prediction against x0 (target 10)")
    for name, fit in libraries().items():
        for rate in (0.0, 0.1, 0.5):
            for r in rounds if rate > 0 else rounds[:1]:
                slope = np.polyfit(x[:, 0], fit(x, y, r, rate, "regression", 3, 1)(x), 1)[0]
                print(f"  {name:9s} dart {rate:.1f}  {r:5d} rounds  slope {slope:6.3f}")


def cancer_rows():
    from sklearn.datasets import load_breast_cancer
    d = load_breast_cancer()
    order = np.random.default_rng(0).permutation(len(d.target))
    x, y = d.data[order], d.target[order].astype(np.float64)
    n = len(y)
    tr, te = slice(0, int(0.6 * n)), slice(int(0.8 * n), n)
    prior = float(np.mean(y[tr]))
    print(f"breast cancer, 300 rounds: test log loss (prior {log_loss(y[te], np.log(prior / (1 - prior))):.3f})")
    for name, fit in libraries().items():
        for rate in (0.0, 0.1, 0.5):
            predict = fit(x[tr], y[tr], 300, rate, "binary", 6, 7)
            print(f"  {name:9s} dart {rate:.1f}  log loss {log_loss(y[te], predict(x[te])):.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    line_rows(args.long)
    if available("sklearn"):
        cancer_rows()


if __name__ == "__main__":
    main()
