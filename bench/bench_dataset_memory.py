"""Peak memory of the two training roads: `fit` on the raw matrix, and a
`KorvaneDataset` built from it followed by `fit_binned`.

The table: 200,000 x 40 (20 numeric columns, 20 columns of category codes,
5 columns with missing values; x is 61 MB), regression, 100 rounds of depth 6
at learning rate 0.1. Each road runs in a fresh process: the data is made and
every library imported first, then the peak resident size is restarted
(/proc/self/clear_refs) and the figure printed is the peak above the
resident size before the road started. Without clear_refs the process
samples its resident size on a thread instead. When lightgbm or xgboost is
installed, their Dataset/DMatrix + train roads are measured the same way.

Usage (korvane importable; pip install '.[bench]' adds the peers):
    python3 bench/bench_dataset_memory.py [--rows N] [--repeat R] [--cores C]
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

from compare import status_kib  # the same /proc/self/status reader

ROUNDS, DEPTH, BINS, LR = 100, 6, 256, 0.1
N_NUMERIC, N_CATEGORICAL = 20, 20
# Columns holding missing values: three numeric, two of category codes.
MISSING_COLUMNS = (1, 7, 13, N_NUMERIC + 2, N_NUMERIC + 11)


def make_table(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n_rows, N_NUMERIC))
    levels = [3, 5, 8, 12, 20, 30, 50, 75, 100, 150, 200, 300, 500, 750, 1000, 4, 6, 10, 40, 2000]
    codes = np.stack([rng.integers(0, k, size=n_rows) for k in levels], axis=1).astype(np.float64)
    x = np.ascontiguousarray(np.hstack([numeric, codes]))
    effects = [rng.normal(size=k) for k in levels[:5]]
    y = numeric[:, 0] + 0.5 * numeric[:, 1] * numeric[:, 2] + np.sin(numeric[:, 3])
    for j, e in enumerate(effects):
        y += e[codes[:, j].astype(np.int64)]
    y += rng.normal(scale=0.5, size=n_rows)
    for c in MISSING_COLUMNS:
        x[rng.random(n_rows) < 0.1, c] = np.nan
    cat_features = [False] * N_NUMERIC + [True] * N_CATEGORICAL
    return x, y, cat_features


# --- the roads ------------------------------------------------------------------

def korvane_model(cat_features):
    import korvane
    return korvane.KorvaneModel(task="regression", max_depth=DEPTH, learning_rate=LR, num_bins=BINS,
                                cat_features=cat_features, seed=1)


def road_fit(x, y, cat_features):
    m = korvane_model(cat_features)
    m.fit(x, y, ROUNDS)
    return m.n_trees()


def road_dataset(x, y, cat_features):
    import korvane
    ds = korvane.KorvaneDataset(x, y, cat_features=cat_features, num_bins=BINS)
    m = korvane_model(cat_features)
    m.fit_binned(ds, ROUNDS)
    return m.n_trees()


def road_lightgbm(x, y, cat_features):
    import lightgbm as lgb
    cats = [i for i, c in enumerate(cat_features) if c]
    params = dict(objective="regression", max_depth=DEPTH, num_leaves=2 ** DEPTH, learning_rate=LR,
                  max_bin=BINS - 1, verbose=-1, num_threads=len(os.sched_getaffinity(0)))
    booster = lgb.train(params, lgb.Dataset(x, y, categorical_feature=cats), num_boost_round=ROUNDS)
    return booster.num_trees()


def road_xgboost(x, y, cat_features):
    import xgboost as xgb
    types = ["c" if c else "q" for c in cat_features]
    dm = xgb.QuantileDMatrix(x, y, max_bin=BINS, feature_types=types, enable_categorical=True)
    params = dict(objective="reg:squarederror", max_depth=DEPTH, eta=LR, max_bin=BINS, tree_method="hist",
                  nthread=len(os.sched_getaffinity(0)))
    booster = xgb.train(params, dm, num_boost_round=ROUNDS)
    return booster.num_boosted_rounds()


ROADS = {"fit": road_fit, "dataset": road_dataset, "lightgbm": road_lightgbm, "xgboost": road_xgboost}
IMPORTS = {"fit": "korvane", "dataset": "korvane", "lightgbm": "lightgbm", "xgboost": "xgboost"}


# --- one road in this process ---------------------------------------------------

def restart_peak():
    """Whether the kernel's peak count could be restarted."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Sampler:
    """Polls the resident size every millisecond: a short peak may slip by."""

    def __init__(self):
        self.peak = status_kib("VmRSS")
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            self.peak = max(self.peak, status_kib("VmRSS"))
            time.sleep(0.001)

    def stop(self):
        self.done = True
        self.thread.join()
        return max(self.peak, status_kib("VmRSS"))


def child(road, n_rows):
    x, y, cat_features = make_table(n_rows)
    __import__(IMPORTS[road])
    gc.collect()
    base = status_kib("VmRSS")
    sampler = None if restart_peak() else Sampler()
    t0 = time.perf_counter()
    trees = ROADS[road](x, y, cat_features)
    seconds = time.perf_counter() - t0
    peak = sampler.stop() if sampler else status_kib("VmHWM")
    print(json.dumps({"peak_mb": max(peak - base, 0) * 1024 / 1e6, "seconds": seconds, "trees": trees,
                      "x_mb": x.nbytes / 1e6, "how": "sampled" if sampler else "VmHWM"}))


# --- driver -----------------------------------------------------------------------

def installed(module):
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def run_child(road, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", road, "--rows", str(args.rows)]
    pre = ["taskset", "-c", f"0-{args.cores - 1}"] if args.cores else []
    try:
        out = subprocess.run(pre + cmd, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(f"{road} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3, help="fresh processes per road; the median is printed")
    ap.add_argument("--cores", type=int, default=3, help="pin each run to cores 0..C-1 (0: no pinning)")
    ap.add_argument("--roads", default="fit,dataset,lightgbm,xgboost")
    ap.add_argument("--timeout", type=float, default=600, help="seconds a run may take")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.rows)
        return

    roads = [r for r in args.roads.split(",") if installed(IMPORTS[r]) or print(f"{r}: not installed")]
    print(f"table: {args.rows} x {N_NUMERIC + N_CATEGORICAL} ({N_CATEGORICAL} code columns, "
          f"{len(MISSING_COLUMNS)} with missing values), regression, {ROUNDS} rounds, depth {DEPTH}, "
          f"{BINS} bins; median of {args.repeat} fresh processes on {args.cores or 'all'} cores")
    peaks = {}
    for road in roads:
        runs = [r for r in (run_child(road, args) for _ in range(args.repeat)) if r is not None]
        if not runs:
            print(f"{road:9s} timed out after {args.timeout:.0f} s")
            continue
        mb = sorted(r["peak_mb"] for r in runs)
        peaks[road] = mb[len(mb) // 2]
        seconds = sorted(r["seconds"] for r in runs)[len(runs) // 2]
        print(f"{road:9s} peak above baseline {peaks[road]:7.1f} MB  (runs {', '.join(f'{v:.1f}' for v in mb)}; "
              f"{seconds:.2f} s; {runs[0]['how']}; x is {runs[0]['x_mb']:.0f} MB)")
    if "fit" in peaks and "dataset" in peaks and peaks["fit"] > 0:
        print(f"dataset road / fit: {peaks['dataset'] / peaks['fit']:.2f}x")


if __name__ == "__main__":
    main()
