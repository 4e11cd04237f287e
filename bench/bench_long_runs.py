"""Long binary and multiclass runs without early stopping: the test and
training log loss of the model after each checkpoint of rounds, beside the
peer libraries (lightgbm, xgboost) where installed.

"binary" and "multiclass" rounds add to each training row its leaf's value
computed without the row's own gradient, so the margins the loop fits on
are not the model's predictions on its training rows; this shows what that
does far past the rounds a plain fit needs.

Sets (the technique sweep's 60/20/20 splits; the 20% test part is scored):
  digits    scikit-learn's digits, 10 classes;
  cancer    scikit-learn's breast cancer, "binary";
  classes   three classes 8 sd apart along one of four normal columns,
            600 training rows, num_bins=16 (also with every training row
            repeated ten times).
Every fit: learning_rate=0.1, defaults otherwise, no evaluation set.

Usage: PYTHONPATH=build/rel/python python3 bench/bench_long_runs.py
       [--sets digits,cancer,classes,classes-x10] [--libs korvane,lightgbm,xgboost] [--no-peers]
(The peers spin their threads: on a busy machine give them OMP_NUM_THREADS.)
"""
import argparse
import importlib.util
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvane  # noqa: E402
from technique_data import load, metric  # noqa: E402

LR = 0.1
# (data set, task, extra korvane settings, checkpoints in rounds, repeats of the training rows)
SETS = {
    "digits": ("digits", "multiclass", {}, (100, 300, 1000), 1),
    "cancer": ("cancer", "binary", {}, (100, 300, 1000, 3000), 1),
    "classes": ("nl-classes", "multiclass", dict(num_bins=16), (50, 200, 600), 1),
    "classes-x10": ("nl-classes", "multiclass", dict(num_bins=16), (50, 200, 600), 10),
}


def classes_of(task, y):
    return int(y.max()) + 1 if task == "multiclass" else 1


def peer_bins(extra):
    # The peers keep their own default bin counts unless korvane's is set.
    return dict(max_bin=extra["num_bins"]) if "num_bins" in extra else {}


def korvane_curve(task, extra, rounds, xtr, ytr, parts):
    m = korvane.KorvaneModel(task=task, learning_rate=LR, **extra)
    m.fit(xtr, ytr, rounds[-1])
    k = m.n_classes() if task == "multiclass" else 1
    per_round = m.n_trees() // rounds[-1]
    # The full model through predict, so that the last column is the model's own.
    return [[metric(task, y, np.asarray(m.predict_truncated(x, r * per_round)), k) for r in rounds[:-1]]
            + [metric(task, y, np.asarray(m.predict(x)), k)] for x, y in parts]


def lightgbm_curve(task, extra, rounds, xtr, ytr, parts):
    import lightgbm
    k = classes_of(task, ytr)
    params = dict(objective=task, learning_rate=LR, verbose=-1, **peer_bins(extra))
    if task == "multiclass":
        params["num_class"] = k
    booster = lightgbm.train(params, lightgbm.Dataset(xtr, ytr), num_boost_round=rounds[-1])
    return [[metric(task, y, np.ravel(booster.predict(x, raw_score=True, num_iteration=r)), k) for r in rounds]
            for x, y in parts]


def xgboost_curve(task, extra, rounds, xtr, ytr, parts):
    import xgboost
    k = classes_of(task, ytr)
    params = dict(eta=LR, **peer_bins(extra))
    params.update(objective="multi:softprob", num_class=k) if task == "multiclass" else params.update(
        objective="binary:logistic")
    booster = xgboost.train(params, xgboost.DMatrix(xtr, ytr), num_boost_round=rounds[-1])
    return [[metric(task, y, np.ravel(booster.predict(xgboost.DMatrix(x), output_margin=True,
                                                      iteration_range=(0, r))), k) for r in rounds]
            for x, y in parts]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--libs", default="korvane,lightgbm,xgboost")
    args = parser.parse_args()
    wanted = args.libs.split(",")
    libs = {"korvane": korvane_curve} if "korvane" in wanted else {}
    if not args.no_peers:
        for name, curve in (("lightgbm", lightgbm_curve), ("xgboost", xgboost_curve)):
            if name in wanted and importlib.util.find_spec(name) is not None:
                libs[name] = curve
    for key in args.sets.split(","):
        name, task, extra, rounds, repeats = SETS[key]
        (xtr, ytr), _, (xte, yte) = load(name)
        parts = [(xte, yte), (xtr, ytr)]
        xfit, yfit = np.repeat(xtr, repeats, axis=0), np.repeat(ytr, repeats)
        print(f"{key}: {len(ytr)} training rows" + (f" each repeated {repeats} times" if repeats > 1 else "")
              + f", {len(yte)} test rows; log loss after each count of rounds")
        print(f"  {'':9s} {'':5s} " + " ".join(f"{r:>7d}" for r in rounds))
        for lib, curve in libs.items():
            test, train = curve(task, extra, rounds, xfit, yfit, parts)
            print(f"  {lib:9s} test  " + " ".join(f"{v:7.3f}" for v in test))
            print(f"  {'':9s} train " + " ".join(f"{v:7.3f}" for v in train))


if __name__ == "__main__":
    main()
