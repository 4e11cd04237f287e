"""Poisson labels of a small mean: `lambda_reg` and `min_child_weight` weigh
hessian sums, and a Poisson row's hessian is its predicted mean, so the
defaults that suit counts near 1 hold every tree back when the mean is far
below 1. This fits counts of mean exp(x0) (x four normal columns), scaled
down to a label mean of about 0.0016, with korvane's defaults, the two
remedies (smaller penalties, or labels scaled up and predictions scaled back
down) and the peer libraries' defaults where installed.

Figures per fit, on 2,000 fresh rows: the correlation of the predictions
with the true mean (0 for a constant model), their distinct values, and
their mean over the true mean's.

Usage: PYTHONPATH=build/rel/python python3 bench/bench_small_counts.py
       [--scale 1e-3] [--rounds 300] [--no-peers]
"""
import argparse
import importlib.util

import numpy as np

import korvane

LR = 0.1
ROWS = 2000


def make(rng, scale):
    x = rng.normal(size=(ROWS, 4))
    mean = np.exp(x[:, 0])
    return x, rng.poisson(mean * 50) / 50 * scale, mean * scale


def korvane_fit(settings, up=1.0):
    def fit(x, y, rounds):
        m = korvane.KorvaneModel(task="poisson", learning_rate=LR, **settings)
        m.fit(x, y * up, rounds)
        return lambda xt: np.asarray(m.predict(xt)) / up
    return fit


def lightgbm_fit(x, y, rounds):
    import lightgbm
    booster = lightgbm.train(dict(objective="poisson", learning_rate=LR, verbose=-1), lightgbm.Dataset(x, y),
                             num_boost_round=rounds)
    return booster.predict


def xgboost_fit(x, y, rounds):
    import xgboost
    booster = xgboost.train(dict(objective="count:poisson", eta=LR), xgboost.DMatrix(x, y), num_boost_round=rounds)
    return lambda xt: booster.predict(xgboost.DMatrix(xt))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1e-3)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    x, y, _ = make(rng, args.scale)
    xt, _, truth = make(rng, args.scale)
    fits = {
        "korvane defaults": korvane_fit({}),
        "korvane lambda_reg=1e-3": korvane_fit(dict(lambda_reg=1e-3)),
        "korvane min_child_weight=1e-3": korvane_fit(dict(min_child_weight=1e-3)),
        "korvane lambda_reg=min_child_weight=1e-3": korvane_fit(dict(lambda_reg=1e-3, min_child_weight=1e-3)),
        f"korvane labels x {1 / args.scale:g}": korvane_fit({}, up=1 / args.scale),
    }
    for name, fit in (("lightgbm", lightgbm_fit), ("xgboost", xgboost_fit)):
        if not args.no_peers and importlib.util.find_spec(name) is not None:
            fits[f"{name} defaults"] = fit
    print(f"{ROWS} training rows, label mean {y.mean():.3g}, {args.rounds} rounds, learning rate {LR}")
    for name, fit in fits.items():
        pred = fit(x, y, args.rounds)(xt)
        corr = 0.0 if np.ptp(pred) == 0 else float(np.corrcoef(pred, truth)[0, 1])
        print(f"  {name:44s} correlation {corr:6.3f}  distinct {len(np.unique(pred)):5d}"
              f"  mean ratio {pred.mean() / truth.mean():6.3f}")


if __name__ == "__main__":
    main()
