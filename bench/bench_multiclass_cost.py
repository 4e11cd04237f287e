"""What a multiclass tree costs against a binary one on the same rows.

For every shape, korvane fits the multiclass task for R rounds (R x K trees)
and the binary task on the same rows, the labels cut in two (class >= K / 2),
for R x K rounds: the same number of trees of the same depth, so the ratio
of the two fit times is the multiclass cost per tree over the binary one.
Beside them, lightgbm and xgboost (hist) fit the multiclass task with the
same rounds, depth, bins, learning rate and L2 penalty, when installed.

  320k-5    320,000 x 20, 5 classes, 50 rounds
  80k-20    80,000 x 30, 20 classes, 30 rounds
  cancer    bench/compare.py's small sets as multiclass tasks: breast cancer
  digits    (2 classes), digits (10 classes), diabetes cut at its terciles
  diabetes3 (3 classes); 100 rounds each

Every fit is a fresh child process pinned to its cores with taskset, the
data loaded and every library imported before the clock starts; the runs of
all libraries take turns (interleaved), and each figure is the best of
--repeats (3). Depth 6, 255 bins, learning rate 0.1, lambda 1. The children
run with OMP_WAIT_POLICY=passive (--omp-wait): on a machine loaded by other
work, the peers' spinning workers otherwise take minutes for a small set.

Usage (korvane on PYTHONPATH, or several builds with --korvane):
  python3 bench/bench_multiclass_cost.py [--cores 0-2,0-7] [--repeats 3]
      [--cases 320k-5,80k-20,cancer,digits,diabetes3]
      [--korvane LABEL=PYTHONPATH ...] [--no-peers]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DEPTH, BINS, LR, LAMBDA = 6, 255, 0.1, 1.0

# case -> (rows, columns, classes, rounds); rows 0 marks a small set
CASES = {
    "320k-5": (320_000, 20, 5, 50),
    "80k-20": (80_000, 30, 20, 30),
    "cancer": (0, 0, 2, 100),
    "digits": (0, 0, 10, 100),
    "diabetes3": (0, 0, 3, 100),
}
PEERS = ("lightgbm", "xgboost")


def synthetic(n, d, k):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, d))
    scores = x[:, :8] @ rng.normal(size=(8, k))
    scores[:, 0] += np.sin(3 * x[:, 8])
    scores[:, 1 % k] += x[:, 9] * x[:, 10]
    scores[:, 2 % k] -= np.abs(x[:, 11])
    y = (scores + rng.gumbel(size=scores.shape)).argmax(axis=1)
    return x, y.astype(np.float64)


def small(name):
    import sklearn.datasets as ds
    if name == "cancer":
        x, y = ds.load_breast_cancer(return_X_y=True)
    elif name == "digits":
        x, y = ds.load_digits(return_X_y=True)
    else:
        x, y = ds.load_diabetes(return_X_y=True)
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    return np.ascontiguousarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)


def make_data(case):
    n, d, k, _ = CASES[case]
    return synthetic(n, d, k) if n else small(case)


def fit(lib, task, x, y, k, rounds):
    """Fits and returns seconds; the library is imported before the clock."""
    threads = len(os.sched_getaffinity(0))
    if lib == "korvane":
        import korvane
        m = korvane.KorvaneModel(task=task, max_depth=DEPTH, num_bins=BINS, learning_rate=LR, lambda_reg=LAMBDA,
                                 min_child_weight=1.0)
        t0 = time.perf_counter()
        m.fit(x, y, rounds)
        return time.perf_counter() - t0
    if lib == "lightgbm":
        import lightgbm as lgb
        params = dict(objective="multiclass", num_class=k, learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                      max_bin=BINS, lambda_l2=LAMBDA, min_child_weight=1.0, min_data_in_leaf=1,
                      num_threads=threads, verbose=-1)
        t0 = time.perf_counter()
        lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
        return time.perf_counter() - t0
    import xgboost as xgb
    params = dict(objective="multi:softprob", num_class=k, eta=LR, max_depth=DEPTH, max_bin=BINS,
                  reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist", nthread=threads)
    t0 = time.perf_counter()
    xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    return time.perf_counter() - t0


def child(args):
    data = np.load(args.child)
    x, y = data["x"], data["y"]
    k = int(y.max()) + 1
    rounds = CASES[args.case][3]
    if args.lib == "korvane":
        import korvane  # noqa: F401  (outside the clock)
    elif args.lib == "lightgbm":
        import lightgbm  # noqa: F401
    else:
        import xgboost  # noqa: F401
    if args.task == "binary":
        # The labels cut in two, as many trees as the multiclass fit grows.
        secs = fit(args.lib, "binary", x, (y >= k // 2).astype(np.float64), 2, rounds * k)
    else:
        secs = fit(args.lib, "multiclass", x, y, k, rounds)
    print(json.dumps({"secs": secs}))


def installed(lib):
    return subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True).returncode == 0


def run(cmd, env, timeout=900):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-2000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])["secs"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", default="0-2,0-7")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--korvane", action="append", default=[], help="LABEL=PYTHONPATH, repeatable")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--omp-wait", default="passive", help="OMP_WAIT_POLICY of the children ('' = unset)")
    ap.add_argument("--child")
    ap.add_argument("--case")
    ap.add_argument("--lib")
    ap.add_argument("--task")
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    builds = [tuple(b.split("=", 1)) for b in args.korvane] or [("korvane", os.environ.get("PYTHONPATH", ""))]
    peers = [] if args.no_peers else [p for p in PEERS if installed(p)]
    # (label, library, task, PYTHONPATH)
    runners = [(f"{label}:{task}", "korvane", task, path) for label, path in builds
               for task in ("multiclass", "binary")]
    runners += [(peer, peer, "multiclass", os.environ.get("PYTHONPATH", "")) for peer in peers]
    me = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory() as tmp:
        for case in args.cases.split(","):
            x, y = make_data(case)
            path = os.path.join(tmp, case + ".npz")
            np.savez(path, x=x, y=y)
            k = int(y.max()) + 1
            for cores in args.cores.split(","):
                best = {}
                for _ in range(args.repeats):
                    for label, lib, task, pypath in runners:
                        env = dict(os.environ, PYTHONPATH=pypath)
                        if args.omp_wait:
                            env["OMP_WAIT_POLICY"] = args.omp_wait
                        secs = run(["taskset", "-c", cores, sys.executable, me, "--child", path, "--case", case,
                                    "--lib", lib, "--task", task], env)
                        if secs is not None:
                            best[label] = min(best.get(label, float("inf")), secs)
                n_cores = len(os.sched_getaffinity(0) & set(parse_cores(cores)))
                print(f"\n{case}: {len(y)} x {x.shape[1]}, {k} classes, {CASES[case][3]} rounds "
                      f"({CASES[case][3] * k} trees), {n_cores} cores (taskset -c {cores}), best of {args.repeats}")
                peer_best = min((best[p] for p in peers if p in best), default=None)
                for label, _ in builds:
                    mc, bi = best.get(f"{label}:multiclass"), best.get(f"{label}:binary")
                    if mc is None or bi is None:
                        print(f"  {label}: failed")
                        continue
                    line = f"  {label:<12} multiclass {mc:7.3f} s  binary {bi:7.3f} s  per tree {mc / bi:5.2f}x"
                    if peer_best:
                        line += f"  vs faster peer {mc / peer_best:5.2f}x"
                    print(line)
                for p in peers:
                    if p in best:
                        print(f"  {p:<12} multiclass {best[p]:7.3f} s")
                sys.stdout.flush()


def parse_cores(cores):
    out = []
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


if __name__ == "__main__":
    main()
