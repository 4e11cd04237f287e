"""Category columns whose levels hold few rows: how far the default fit
overfits them, and what holds it. Test log loss ("binary", "multiclass")
or RMSE ("regression") of korvane's defaults after a few and after many
rounds, beside the level cap, the honest grower, early stopping on an
evaluation set and the peer libraries (lightgbm, xgboost, each used when
installed, with the same learning rate and depth and their own category
rules).

levels (the default mode): one code column plus 3 normal columns, 80% of
  the rows to train, defaults (learning rate 0.3, depth 6). Codes of 500
  and 2,049 levels on 30,000 rows (48 and 12 training rows a level) and of
  20,000 levels on 60,000 rows (2.4 a level; another --levels count on
  30,000 rows). Every level has an effect
  drawn from a normal distribution:
    binary      log-odds = effect + x0 + x1 / 2
    multiclass  3 classes, class k's log-odds = effect_k + x_k
    regression  y = effect + x0 + x1 / 2 + noise of sd 0.5
  Columns: the prior (the training label mean or class shares), the default
  after 10 and 100 rounds, `max_cat_bins=255`, `honest=True` (each 100
  rounds), early stopping (`early_stopping_rounds=10`, the last quarter of
  the training rows as the evaluation set, the rounds kept in brackets), and
  the peers after 100 rounds. --more adds `expert_leaf_admission=True`,
  `cat_smooth=100`, `min_child_weight=10` and `lambda_reg=10` (100 rounds).

wide (--wide): "regression" on 50,000 rows (80% to train), 15 normal
  columns and 15 code columns of 3 to 5,000 levels (spaced evenly on a log
  scale), y = a sum of linear, sine and product terms of 5 numeric
  columns, every code's level effects and noise of sd 0.7. A code of k
  levels has effects of sd 0.6 / sqrt(k): 0.35 for 3 levels, 0.008 for
  5,000, so the codes of many levels carry next to nothing, as an
  identifier does. Learning rate 0.1, depth 6. Test RMSE after 50, 100,
  200 and 300 trees of the default and of `honest=True`, then at 300:
  `max_cat_bins=32`, the codes as numbers (no `cat_features`),
  `grow_policy="adaptive"`, early stopping as above (at most 300 trees),
  and the peers.

Usage (korvane on PYTHONPATH): python3 bench/bench_cat_overfit.py
    [--wide] [--more] [--tasks binary,multiclass,regression] [--levels 500,2049,20000]
    [--no-peers]
The peers run on 2 threads each. Run time on 8 cores shared with other work
(load 28): 1 min 41 s for the levels mode without --more, 1 min 9 s for --wide.
"""
import argparse
import importlib.util
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvane  # noqa: E402
from technique_data import mean_model, metric  # noqa: E402

ROWS = {500: 30_000, 2049: 30_000, 20000: 60_000}
EARLY_STOP = 10
# The peers spin idle threads, which on a shared machine costs minutes.
PEER_THREADS = 2


def make_levels_set(task, levels, seed=0):
    """(x, y) of the levels mode: the code column first, then 3 normal columns."""
    rng = np.random.default_rng(seed)
    n = ROWS.get(levels, 30_000)
    code = rng.integers(0, levels, n)
    x_num = rng.normal(size=(n, 3))
    if task == "multiclass":
        logits = rng.normal(size=(levels, 3))[code] + x_num
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        y = (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(np.float64)
    else:
        signal = rng.normal(size=levels)[code] + x_num[:, 0] + 0.5 * x_num[:, 1]
        if task == "binary":
            y = (rng.random(n) < 1.0 / (1.0 + np.exp(-signal))).astype(np.float64)
        else:
            y = signal + 0.5 * rng.normal(size=n)
    x = np.column_stack([code.astype(np.float64), x_num])
    return x, y, 1


def make_wide_set(seed=0):
    """(x, y) of the wide mode: 15 normal columns, then 15 code columns."""
    rng = np.random.default_rng(seed)
    n = 50_000
    x_num = rng.normal(size=(n, 15))
    levels = np.geomspace(3, 5000, 15).round().astype(int)
    codes = [rng.integers(0, k, n) for k in levels]
    y = (0.5 * x_num[:, 0] + 0.4 * x_num[:, 1] + 0.5 * np.sin(2 * x_num[:, 2])
         + 0.3 * x_num[:, 3] * x_num[:, 4]
         + sum(0.6 / np.sqrt(k) * rng.normal(size=k)[c] for k, c in zip(levels, codes))
         + 0.7 * rng.normal(size=n))
    x = np.column_stack([x_num] + [c.astype(np.float64) for c in codes])
    return x, y, 15


def split(x, y, share=0.8):
    n_train = int(len(y) * share)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def n_classes(task):
    return 3 if task == "multiclass" else 1


def cat_flags(x, n_codes, first):
    flags = [False] * x.shape[1]
    for j in (range(n_codes) if first else range(x.shape[1] - n_codes, x.shape[1])):
        flags[j] = True
    return flags


def korvane_scores(task, xtr, ytr, xte, yte, checkpoints, settings):
    """Test losses after each checkpoint of rounds (the last through `predict`)."""
    m = korvane.KorvaneModel(task=task, **settings)
    m.fit(xtr, ytr, checkpoints[-1])
    k = n_classes(task)
    per_round = m.n_trees() // checkpoints[-1]
    return ([metric(task, yte, np.asarray(m.predict_truncated(xte, r * per_round)), k)
             for r in checkpoints[:-1]] + [metric(task, yte, m.predict(xte), k)])


def korvane_early(task, xtr, ytr, xte, yte, rounds, settings):
    """Early stopping on the last quarter of the training rows: (test loss, rounds kept)."""
    cut = len(ytr) * 3 // 4
    m = korvane.KorvaneModel(task=task, early_stopping_rounds=EARLY_STOP, **settings)
    m.fit(xtr[:cut], ytr[:cut], rounds, eval_x=xtr[cut:], eval_y=ytr[cut:])
    return metric(task, yte, m.predict(xte), n_classes(task)), m.n_trees() // n_classes(task)


def lightgbm_score(task, xtr, ytr, xte, yte, rounds, cat_cols, lr, depth):
    import lightgbm
    objective = {"binary": "binary", "multiclass": "multiclass", "regression": "regression"}[task]
    params = dict(objective=objective, learning_rate=lr, max_depth=depth, num_leaves=2**depth,
                  num_threads=PEER_THREADS, verbose=-1)
    if task == "multiclass":
        params["num_class"] = 3
    booster = lightgbm.train(params, lightgbm.Dataset(xtr, ytr, categorical_feature=cat_cols),
                             num_boost_round=rounds)
    pred = booster.predict(xte, raw_score=task != "regression")
    return metric(task, yte, np.ravel(pred), n_classes(task))


def xgboost_score(task, xtr, ytr, xte, yte, rounds, cat_cols, lr, depth):
    import xgboost
    types = ["c" if j in cat_cols else "q" for j in range(xtr.shape[1])]
    params = dict(eta=lr, max_depth=depth, tree_method="hist", nthread=PEER_THREADS)
    params.update({"binary": dict(objective="binary:logistic"),
                   "multiclass": dict(objective="multi:softprob", num_class=3),
                   "regression": dict(objective="reg:squarederror")}[task])

    def matrix(x, y=None):
        return xgboost.DMatrix(x, y, feature_types=types, enable_categorical=True,
                               nthread=PEER_THREADS)

    booster = xgboost.train(params, matrix(xtr, ytr), num_boost_round=rounds)
    pred = booster.predict(matrix(xte), output_margin=task != "regression")
    return metric(task, yte, np.ravel(pred), n_classes(task))


PEERS = {"lightgbm": lightgbm_score, "xgboost": xgboost_score}


def installed_peers(no_peers):
    return [] if no_peers else [p for p in PEERS if importlib.util.find_spec(p) is not None]


def levels_mode(tasks, level_counts, more, peers):
    extra = [("expert_leaf_admission", dict(expert_leaf_admission=True)),
             ("cat_smooth=100", dict(cat_smooth=100.0)),
             ("min_child_weight=10", dict(min_child_weight=10.0)),
             ("lambda_reg=10", dict(lambda_reg=10.0))] if more else []
    head = (f"{'task':10s} {'levels':>6s} {'rows/lvl':>8s} {'prior':>6s} {'10 rds':>6s} "
            f"{'100':>6s} {'cap255':>6s} {'honest':>6s} {'early stop':>11s}"
            + "".join(f" {p:>8s}" for p in peers) + "".join(f" {n:>20s}" for n, _ in extra))
    print(head, flush=True)
    for task in tasks:
        for levels in level_counts:
            t0 = time.perf_counter()
            x, y, n_codes = make_levels_set(task, levels)
            xtr, ytr, xte, yte = split(x, y)
            base = dict(cat_features=cat_flags(x, n_codes, first=True))
            default = korvane_scores(task, xtr, ytr, xte, yte, (10, 100), base)
            capped = korvane_scores(task, xtr, ytr, xte, yte, (100,), dict(base, max_cat_bins=255))
            honest = korvane_scores(task, xtr, ytr, xte, yte, (100,), dict(base, honest=True))
            early, kept = korvane_early(task, xtr, ytr, xte, yte, 100, base)
            row = (f"{task:10s} {levels:6d} {len(ytr) / levels:8.1f} "
                   f"{mean_model(task, ytr, yte, n_classes(task)):6.3f} {default[0]:6.3f} "
                   f"{default[1]:6.3f} {capped[0]:6.3f} {honest[0]:6.3f} {early:6.3f} ({kept:3d})")
            for p in peers:
                row += f" {PEERS[p](task, xtr, ytr, xte, yte, 100, [0], 0.3, 6):8.3f}"
            for name, settings in extra:
                row += f" {korvane_scores(task, xtr, ytr, xte, yte, (100,), dict(base, **settings))[0]:20.3f}"
            print(row + f"   [{time.perf_counter() - t0:.0f} s]", flush=True)


def wide_mode(peers):
    t0 = time.perf_counter()
    x, y, n_codes = make_wide_set()
    xtr, ytr, xte, yte = split(x, y)
    base = dict(learning_rate=0.1, max_depth=6)
    cats = dict(base, cat_features=cat_flags(x, n_codes, first=False))
    checkpoints = (50, 100, 200, 300)
    print(f"wide regression: {len(ytr)} training rows, mean model test RMSE "
          f"{mean_model('regression', ytr, yte, 1):.3f}", flush=True)
    print("trees                 " + "".join(f"{r:>7d}" for r in checkpoints), flush=True)
    rows = [("default", cats, checkpoints),
            ("honest=True", dict(cats, honest=True), checkpoints),
            ("max_cat_bins=32", dict(cats, max_cat_bins=32), (300,)),
            ("codes as numbers", base, (300,)),
            ('grow_policy="adaptive"', dict(cats, grow_policy="adaptive"), (300,))]
    for name, settings, points in rows:
        scores = korvane_scores("regression", xtr, ytr, xte, yte, points, settings)
        pad = " " * 7 * (len(checkpoints) - len(points))
        print(f"{name:22s}{pad}" + "".join(f"{s:7.3f}" for s in scores), flush=True)
    early, kept = korvane_early("regression", xtr, ytr, xte, yte, 300, cats)
    print(f"{'early stopping':22s}{early:7.3f} ({kept} trees)", flush=True)
    cat_cols = list(range(x.shape[1] - n_codes, x.shape[1]))
    for p in peers:
        score = PEERS[p]("regression", xtr, ytr, xte, yte, 300, cat_cols, 0.1, 6)
        print(f"{p:22s}{' ' * 21}{score:7.3f}", flush=True)
    print(f"[{time.perf_counter() - t0:.0f} s]", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wide", action="store_true")
    ap.add_argument("--more", action="store_true")
    ap.add_argument("--tasks", default="binary,multiclass,regression")
    ap.add_argument("--levels", default="500,2049,20000")
    ap.add_argument("--no-peers", action="store_true")
    a = ap.parse_args()
    peers = installed_peers(a.no_peers)
    if a.wide:
        wide_mode(peers)
    else:
        levels_mode(a.tasks.split(","), [int(v) for v in a.levels.split(",")], a.more, peers)


if __name__ == "__main__":
    main()
