"""Times the prediction variants of a 300-tree model (depth 6, 255 bins)
trained on 200,000 x 28 rows, predicting those rows on all cores:

  - 10 checkpoints (30, 60, ..., 300) in one predict_checkpoints call
    against 10 predict_truncated calls;
  - predict_truncated (all trees), leaf_indices and predict_pruned (tau 1)
    in rows/s. These return Python lists; the time to build such a list
    (measured as .tolist() of an array holding the same values) is printed
    apart, with the rest of the call beside it.

When lightgbm or xgboost is installed (optional), the same sizes side by
side: lightgbm predict(num_iteration=k) and predict(pred_leaf=True),
xgboost predict(iteration_range=(0, k)) and predict(pred_leaf=True); their
"10 checkpoints" are 10 truncated calls, as they have no one-pass form.

On a machine shared with other busy processes, spinning OpenMP workers
slow every library by orders of magnitude, so the script asks for passive
waiting (OMP_WAIT_POLICY=passive) unless the variable is already set.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_predict_variants.py [--quick]
"""
import importlib
import os
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")  # before any OpenMP runtime loads

import numpy as np  # noqa: E402

TREES, DEPTH, BINS, LR = 300, 6, 255, 0.1
CHECKPOINTS = [TREES * (i + 1) // 10 for i in range(10)]


def make_rows(quick):
    n, d = (200_000, 28) if not quick else (20_000, 28)
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, d))
    f = x[:, :8] @ rng.normal(size=8) + np.sin(3 * x[:, 8]) + x[:, 9] * x[:, 10]
    return x, f + 0.5 * rng.normal(size=n)


def timed(call, repeat=3):
    """Best wall time of `repeat` calls, and the last result."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t0)
    return best, out


def list_seconds(values):
    """Time to build a Python list of these values (floats or ints)."""
    arr = np.asarray(values)
    return timed(arr.tolist)[0]


def line(label, seconds, n_rows, extra=""):
    print(f"  {label:38s} {seconds * 1e3:9.1f} ms  {n_rows / seconds / 1e6:7.2f} M rows/s{extra}", flush=True)


def bench_korvane(x, y):
    import korvane
    m = korvane.KorvaneModel(learning_rate=LR, max_depth=DEPTH, num_bins=BINS, min_child_weight=1.0)
    t0 = time.perf_counter()
    m.fit(x, y, TREES)
    print(f"korvane ({m.n_trees()} trees, fit {time.perf_counter() - t0:.1f} s)", flush=True)
    n = len(x)
    predict_s = timed(lambda: m.predict(x))[0]
    line("predict (numpy array)", predict_s, n)
    one_pass, out = timed(lambda: m.predict_checkpoints(x, CHECKPOINTS))
    lst = list_seconds(out)
    line("10 checkpoints, one call", one_pass, n, f"   (list {lst * 1e3:.1f} ms)")
    separate, outs = timed(lambda: [m.predict_truncated(x, k) for k in CHECKPOINTS], repeat=1)
    lst = sum(list_seconds(o) for o in outs)
    line("10 checkpoints, 10 truncated calls", separate, n, f"   (lists {lst * 1e3:.1f} ms)")
    assert sum(outs, []) == out, "checkpoints disagree with truncated calls"
    for label, call in (("predict_truncated(all trees)", lambda: m.predict_truncated(x, TREES)),
                        ("leaf_indices", lambda: m.leaf_indices(x)),
                        ("predict_pruned(tau=1)", lambda: m.predict_pruned(x, 1.0))):
        total, out = timed(call)
        lst = list_seconds(out)
        line(label, total, n, f"   (list {lst * 1e3:.1f} ms, rest {(total - lst) * 1e3:.1f} ms, "
                              f"{total / predict_s:.2f} x predict)")


def bench_lightgbm(x, y):
    import lightgbm as lgb
    params = dict(objective="regression", learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                  max_bin=BINS, min_data_in_leaf=1, num_threads=os.cpu_count(), verbose=-1)
    booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=TREES)
    print(f"lightgbm ({booster.num_trees()} trees)", flush=True)
    n = len(x)
    line("predict(num_iteration=300)", timed(lambda: booster.predict(x, num_iteration=TREES))[0], n)
    line("10 x predict(num_iteration=k)",
         timed(lambda: [booster.predict(x, num_iteration=k) for k in CHECKPOINTS], repeat=1)[0], n)
    line("predict(pred_leaf=True)", timed(lambda: booster.predict(x, pred_leaf=True))[0], n)


def bench_xgboost(x, y):
    import xgboost as xgb
    params = dict(objective="reg:squarederror", eta=LR, max_depth=DEPTH, max_bin=BINS,
                  min_child_weight=1.0, tree_method="hist", nthread=os.cpu_count())
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=TREES)
    print(f"xgboost ({TREES} rounds)", flush=True)
    n = len(x)
    # A DMatrix caches its predictions, so each call gets a fresh one (its
    # construction counts, as korvane's calls convert and bin x).
    fresh = lambda k: booster.predict(xgb.DMatrix(x), iteration_range=(0, k))
    line("predict(iteration_range=(0, 300))", timed(lambda: fresh(TREES))[0], n)
    line("10 x predict(iteration_range=(0, k))", timed(lambda: [fresh(k) for k in CHECKPOINTS], repeat=1)[0], n)
    line("predict(pred_leaf=True)", timed(lambda: booster.predict(xgb.DMatrix(x), pred_leaf=True))[0], n)


def available(lib):
    try:
        importlib.import_module(lib)
        return True
    except ImportError:
        return False


def main():
    quick = "--quick" in sys.argv
    x, y = make_rows(quick)
    print(f"{x.shape[0]:,} x {x.shape[1]} rows, {TREES} trees of depth {DEPTH}, {BINS} bins, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}, "
          f"OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}", flush=True)
    bench_korvane(x, y)
    for lib, bench in (("lightgbm", bench_lightgbm), ("xgboost", bench_xgboost)):
        if available(lib):
            bench(x, y)


if __name__ == "__main__":
    main()
