"""Times fits on code columns of many levels: korvane against lightgbm and
xgboost (each used when installed: `pip install lightgbm xgboost`, optional),
every fit in a fresh process, best of --repeats runs interleaved across the
libraries, at a given number of cores.

  one    100,000 rows (80,000 to train), one code column of 50,000 levels
         and 4 normal columns, 50 rounds
  five   200,000 rows (160,000 to train), five code columns of 10,000
         levels and 4 normal columns, 100 rounds

y = the sum of the codes' level effects (one normal draw per level) + x1 +
noise; depth 6, learning rate 0.1, every other setting the library's
default (korvane keeps every level; the peers their own categorical rules).

The core count pins each child with taskset to cores 0..n-1 (korvane's
workers follow the process's cores) and is also given to the peers'
thread settings. Prints fit seconds and test RMSE per library and set.
--save DIR writes korvane's model of each set there (as many-levels-SET.json),
so two builds' files can be compared byte for byte.

Usage (korvane on PYTHONPATH): python3 bench/bench_many_levels.py
    [--threads 3] [--sets one,five] [--repeats 3] [--libs korvane,lightgbm,xgboost]
    [--save DIR] [--max-cat-bins N]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time

import numpy as np

SETS = {
    # name: rows in all, training rows, code columns, levels per code, rounds
    "one": (100_000, 80_000, 1, 50_000, 50),
    "five": (200_000, 160_000, 5, 10_000, 100),
}
DEPTH, LR = 6, 0.1


def make_set(name):
    n, n_train, n_codes, levels, rounds = SETS[name]
    rng = np.random.default_rng(0)
    codes = [rng.integers(0, levels, n) for _ in range(n_codes)]
    effects = [rng.normal(size=levels) for _ in range(n_codes)]
    x_num = rng.normal(size=(n, 4))
    y = sum(e[c] for e, c in zip(effects, codes)) + x_num[:, 0] + rng.normal(size=n)
    x = np.column_stack([np.asarray(c, dtype=np.float64) for c in codes] + [x_num])
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:], n_codes, rounds


def fit_korvane(x, y, n_codes, rounds, threads, save, max_cat_bins):
    import korvane
    m = korvane.KorvaneModel(max_depth=DEPTH, learning_rate=LR, max_cat_bins=max_cat_bins,
                             cat_features=[True] * n_codes + [False] * (x.shape[1] - n_codes))
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    seconds = time.perf_counter() - t0
    if save:
        m.save_model(save)
    return seconds, m.predict


def fit_lightgbm(x, y, n_codes, rounds, threads, save, max_cat_bins):
    import lightgbm as lgb
    params = dict(objective="regression", learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                  num_threads=threads, verbose=-1)
    t0 = time.perf_counter()
    data = lgb.Dataset(x, y, categorical_feature=list(range(n_codes)))
    booster = lgb.train(params, data, num_boost_round=rounds)
    return time.perf_counter() - t0, booster.predict


def fit_xgboost(x, y, n_codes, rounds, threads, save, max_cat_bins):
    import xgboost as xgb
    types = ["c"] * n_codes + ["q"] * (x.shape[1] - n_codes)
    params = dict(objective="reg:squarederror", eta=LR, max_depth=DEPTH, tree_method="hist",
                  nthread=threads, max_cat_to_onehot=1)
    t0 = time.perf_counter()
    data = xgb.DMatrix(x, y, feature_types=types, enable_categorical=True, nthread=threads)
    booster = xgb.train(params, data, num_boost_round=rounds)
    seconds = time.perf_counter() - t0
    return seconds, lambda xt: booster.predict(
        xgb.DMatrix(xt, feature_types=types, enable_categorical=True, nthread=threads))


FITS = {"korvane": fit_korvane, "lightgbm": fit_lightgbm, "xgboost": fit_xgboost}


def child(lib, set_name, threads, save, max_cat_bins):
    x, y, xt, yt, n_codes, rounds = make_set(set_name)
    seconds, predict = FITS[lib](x, y, n_codes, rounds, threads, save, max_cat_bins)
    rmse = float(np.sqrt(np.mean((predict(xt) - yt) ** 2)))
    print(json.dumps({"seconds": seconds, "rmse": rmse}))


def run_child(lib, set_name, threads, save, max_cat_bins):
    cmd = [sys.executable, __file__, "--child", lib, "--sets", set_name, "--threads", str(threads),
           "--max-cat-bins", str(max_cat_bins)]
    if save:
        cmd += ["--save", save]
    pin = ["taskset", "-c", f"0-{threads - 1}"] if threads <= (os.cpu_count() or 1) else []
    out = subprocess.run(pin + cmd, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--sets", default="one,five")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--libs", default="korvane,lightgbm,xgboost")
    ap.add_argument("--save", default="")
    ap.add_argument("--max-cat-bins", type=int, default=0)
    ap.add_argument("--child", default="")
    a = ap.parse_args()
    if a.child:
        save = os.path.join(a.save, f"many-levels-{a.sets}.json") if a.save else ""
        child(a.child, a.sets, a.threads, save, a.max_cat_bins)
        return
    libs = [lib for lib in a.libs.split(",") if importlib.util.find_spec(lib) is not None]
    for set_name in a.sets.split(","):
        best = {lib: None for lib in libs}
        for rep in range(a.repeats):
            for lib in libs:
                # Korvane's model is saved on the first run only.
                save = a.save if lib == "korvane" and rep == 0 else ""
                r = run_child(lib, set_name, a.threads, save, a.max_cat_bins)
                if best[lib] is None or r["seconds"] < best[lib]["seconds"]:
                    best[lib] = r
        for lib in libs:
            r = best[lib]
            print(f"{set_name:5s} {a.threads} cores  {lib:9s} fit {r['seconds']:7.3f} s  "
                  f"test RMSE {r['rmse']:.4f}", flush=True)


if __name__ == "__main__":
    main()
