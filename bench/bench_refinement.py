"""Times the passes that revisit a finished single-output ensemble:
refine_trees (n_refine) with and without leaf_linear, the refine_every
sweep, the soft-leaf bandwidth tuning, the corrective block refit and the
vertical prior fit, each with the peak memory of its fit; and korvane's
leaf_linear + n_refine beside lightgbm's linear_tree (when installed) on a
piecewise-linear target.

  refinement  rows x 28 regression (default 1,000,000 rows), 200 trees of
              depth 6, learning rate 0.1, 256 bins, fit_binned on one
              pre-binned dataset (with evaluation rows for the tunings)

Each setting's seconds are its fit's time minus the plain fit's (median of
--repeat runs, each in a child process that also reports its peak RSS).
Usage (korvane installed; pip install '.[bench]' adds the peers): [taskset -c ...] python3 bench/bench_refinement.py [--rows N] [--trees T]
       [--repeat R] [--linear-rows N] [--linear-rounds R] [--linear-only]

The machine may be shared: the figures include whatever else is running,
so the script prints the load average with them.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

FEATURES, DEPTH, LR, BINS = 28, 6, 0.1, 256

CHILD = r"""
import json, resource, sys, time
import numpy as np
import korvane
rows, trees, kw = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
rng = np.random.default_rng(0)
n_eval = max(rows // 10, 1000)
x = rng.normal(size=(rows + n_eval, 28))
y = np.where(x[:, 0] > 0, 2.0 * x[:, 1], -x[:, 2]) + 0.5 * x[:, 3] * x[:, 4] + 0.3 * rng.normal(size=rows + n_eval)
ds = korvane.KorvaneDataset(x[:rows], y[:rows], num_bins=256, eval_x=x[rows:], eval_y=y[rows:])
m = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=6, **kw)
t0 = time.perf_counter()
m.fit_binned(ds, trees)
dt = time.perf_counter() - t0
mse = float(np.mean((m.predict(x[rows:]) - y[rows:]) ** 2))
print(json.dumps({"seconds": dt, "mse": mse, "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

VARIANTS = [
    ("plain", {}),
    ("n_refine 1", {"n_refine": 1}),
    ("n_refine 2", {"n_refine": 2}),
    ("n_refine 1 + leaf_linear", {"n_refine": 1, "leaf_linear": True}),
    ("n_refine 2 + leaf_linear", {"n_refine": 2, "leaf_linear": True}),
    ("refine_every 50 (4 sweeps)", {"refine_every": 50}),
    ("soft_leaf_bandwidth auto", {"soft_leaf_bandwidth": -1.0}),
    ("corrective_block_refit", {"corrective_block_refit": True}),
    ("vertical_init", {"vertical_init": True}),
]


def run_child(rows, trees, kw):
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(trees), json.dumps(kw)],
                         capture_output=True, text=True, check=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def piecewise_linear(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3, 3, size=(n, 8))
    y = np.where(x[:, 0] > 0, 2.0 * x[:, 1] - x[:, 2], x[:, 2] + 0.5 * x[:, 3]) + 0.1 * rng.normal(size=n)
    return x, y


def linear_tree_comparison(rows, rounds):
    x, y = piecewise_linear(rows + 50_000, 1)
    xt, yt = x[rows:], y[rows:]
    x, y = x[:rows], y[:rows]
    lines = []
    import korvane
    eval_cut = rows * 9 // 10
    ds = korvane.KorvaneDataset(x[:eval_cut], y[:eval_cut], eval_x=x[eval_cut:], eval_y=y[eval_cut:])
    for name, kw in [("korvane plain", {}), ("korvane leaf_linear + n_refine 2", {"leaf_linear": True, "n_refine": 2})]:
        m = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=4, **kw)
        t0 = time.perf_counter()
        m.fit_binned(ds, rounds)
        dt = time.perf_counter() - t0
        lines.append(f"  {name:<36} fit {dt:7.2f} s   test MSE {np.mean((m.predict(xt) - yt) ** 2):.5f}")
    try:
        import lightgbm as lgb
    except ImportError:
        lines.append("  lightgbm not installed")
        return lines
    for name, linear in [("lightgbm plain", False), ("lightgbm linear_tree", True)]:
        params = dict(objective="regression", learning_rate=0.1, max_depth=4, num_leaves=16, max_bin=256,
                      linear_tree=linear, verbose=-1, num_threads=len(os.sched_getaffinity(0)))
        t0 = time.perf_counter()
        booster = lgb.train(params, lgb.Dataset(x[:eval_cut], y[:eval_cut]), rounds)
        dt = time.perf_counter() - t0
        lines.append(f"  {name:<36} fit {dt:7.2f} s   test MSE {np.mean((booster.predict(xt) - yt) ** 2):.5f}")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--linear-rows", type=int, default=200_000)
    ap.add_argument("--linear-rounds", type=int, default=100)
    ap.add_argument("--linear-only", action="store_true", help="only the comparison with linear_tree")
    a = ap.parse_args()
    print(f"load average before: {os.getloadavg()}; cores: {len(os.sched_getaffinity(0))}")
    if a.linear_only:
        print("piecewise-linear target, leaf_linear beside linear_tree:")
        for line in linear_tree_comparison(a.linear_rows, a.linear_rounds):
            print(line)
        print(f"load average after: {os.getloadavg()}")
        return
    print(f"{a.rows} x {FEATURES} regression, {a.trees} trees of depth {DEPTH}")
    results = {}
    for name, kw in VARIANTS:
        runs = [run_child(a.rows, a.trees, kw) for _ in range(a.repeat)]
        runs.sort(key=lambda r: r["seconds"])
        results[name] = runs[len(runs) // 2]
    base = results["plain"]["seconds"]
    for name, r in results.items():
        extra = "" if name == "plain" else f"  (+{r['seconds'] - base:7.2f} s)"
        print(f"  {name:<30} fit {r['seconds']:7.2f} s{extra}   peak {r['rss_mib']:7.0f} MiB   eval MSE {r['mse']:.4f}")
    per_pass = results["n_refine 2"]["seconds"] - results["n_refine 1"]["seconds"]
    per_pass_linear = results["n_refine 2 + leaf_linear"]["seconds"] - results["n_refine 1 + leaf_linear"]["seconds"]
    print(f"  one refine_trees pass: {per_pass:.2f} s; with leaf_linear: {per_pass_linear:.2f} s")
    print("piecewise-linear target, leaf_linear beside linear_tree:")
    for line in linear_tree_comparison(a.linear_rows, a.linear_rounds):
        print(line)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
