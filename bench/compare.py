"""One command to compare korvane with lightgbm and xgboost (optional
benchmark peers: each is skipped when it is not installed).

Every timed run is a fresh child process, and the libraries take turns run
by run (interleaved), so a load change on a shared machine hits all of them
alike. Same settings everywhere: depth 6, 255 bins, learning rate 0.1,
lambda 1, min child weight 1, no sampling, all cores unless stated.

  fit-200k     200,000 x 28 binary, 50 rounds
  fit-200k-nan fit-200k with 2 % of every column missing (NaN) in train and
               test, fixed seed
  fit-1m       1,000,000 x 28 binary, 100 rounds
  fit-200x200  200,000 x 200 regression, 100 rounds; its predict time is
               that of 200,000 rows of the 200-column model
  cancer, diabetes, digits   small sets (digits as >= 5), 100 rounds
  busy-*       digits and fit-200k again while four other processes spin
  1-thread     fit-200k on one core (taskset), for the 1 -> N scaling

Printed per case and library: median fit and predict seconds, the ratio to
the faster peer, the test metric (AUC binary, RMSE regression) and the
median peak memory of the fit above its input (MiB).

Usage (korvane installed; pip install '.[bench]' adds the peers). A default
run (every case, 3 repeats) takes about half an hour on 8 cores (28 minutes
measured); --cases and --repeats 1 shorten it:
  python3 bench/compare.py [--repeats 3] [--cases a,b] [--bins 255]
      [--korvane LABEL=PYTHONPATH ...]   # several korvane builds, interleaved
      [--save-models DIR] [--compare-models DIR] [--timeout 120]
--save-models writes each korvane build's model per case (first run);
--compare-models checks them byte for byte against those in DIR.
--bins sets every library's bin count (255 by default; korvane's own default is 256).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_fit import auc  # the same rank AUC as the older fit bench

DEPTH, BINS, LR, LAMBDA = 6, 255, 0.1, 1.0

# case -> (data set, task, rounds, extra)
CASES = {
    "fit-200k": ("syn-200k", "binary", 50, {}),
    "fit-200k-nan": ("syn-200k-nan", "binary", 50, {}),
    "fit-1m": ("syn-1m", "binary", 100, {}),
    "fit-200x200": ("syn-200x200", "regression", 100, {}),
    "cancer": ("cancer", "binary", 100, {}),
    "diabetes": ("diabetes", "regression", 100, {}),
    "digits": ("digits", "binary", 100, {}),
    "busy-digits": ("digits", "binary", 100, {"busy": True}),
    "busy-200k": ("syn-200k", "binary", 50, {"busy": True}),
    "1-thread": ("syn-200k", "binary", 50, {"one_core": True}),
}
PEERS = ("lightgbm", "xgboost")


def synthetic(n, d, n_test, task):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n + n_test, d))
    w = rng.normal(size=8)
    f = x[:, :8] @ w + np.sin(3 * x[:, 8]) + x[:, 9] * x[:, 10] - np.abs(x[:, 11])
    if task == "binary":
        y = (f + rng.logistic(size=len(f)) > 0).astype(np.float64)
    else:
        y = f + 0.5 * rng.normal(size=len(f))
    return x[:n], y[:n], x[n:], y[n:]


def small(name):
    import sklearn.datasets as ds
    if name == "cancer":
        x, y = ds.load_breast_cancer(return_X_y=True)
    elif name == "diabetes":
        x, y = ds.load_diabetes(return_X_y=True)
    else:
        x, y = ds.load_digits(return_X_y=True)
        y = (y >= 5).astype(np.float64)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    order = np.random.default_rng(3).permutation(len(y))
    cut = len(y) * 3 // 4
    return x[order[:cut]], y[order[:cut]], x[order[cut:]], y[order[cut:]]


def with_missing(x, xt, rate=0.02):
    """Knocks out `rate` of every column's values (NaN), the same cells on every run."""
    rng = np.random.default_rng(11)
    x, xt = x.copy(), xt.copy()
    x[rng.random(x.shape) < rate] = np.nan
    xt[rng.random(xt.shape) < rate] = np.nan
    return x, xt


def make_data(name):
    if name == "syn-200k":
        return synthetic(200_000, 28, 50_000, "binary")
    if name == "syn-200k-nan":
        x, y, xt, yt = synthetic(200_000, 28, 50_000, "binary")
        x, xt = with_missing(x, xt)
        return x, y, xt, yt
    if name == "syn-1m":
        return synthetic(1_000_000, 28, 200_000, "binary")
    if name == "syn-200x200":
        return synthetic(200_000, 200, 200_000, "regression")
    return small(name)


def cached_data(name, cache):
    path = os.path.join(cache, name + ".npz")
    if not os.path.exists(path):
        x, y, xt, yt = make_data(name)
        np.savez(path, x=x, y=y, xt=xt, yt=yt)
    return path


def metric(task, y, pred):
    pred = np.asarray(pred, dtype=np.float64)
    if task == "binary":
        return float(auc(y, pred))
    return float(np.sqrt(np.mean((pred - y) ** 2)))


# --- children -----------------------------------------------------------------

def fit_korvane(task, rounds, x, y, threads, save):
    import korvane
    m = korvane.KorvaneModel(task=task, learning_rate=LR, max_depth=DEPTH, num_bins=BINS,
                             lambda_reg=LAMBDA, min_child_weight=1.0)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    fit_s = time.perf_counter() - t0
    if save:
        m.save_model(save)
    return fit_s, lambda xt: m.predict(xt)


def fit_lightgbm(task, rounds, x, y, threads, save):
    import lightgbm as lgb
    params = dict(objective="binary" if task == "binary" else "regression", learning_rate=LR,
                  max_depth=DEPTH, num_leaves=2**DEPTH, max_bin=BINS, lambda_l2=LAMBDA,
                  min_child_weight=1.0, min_data_in_leaf=1, num_threads=threads, verbose=-1)
    t0 = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
    fit_s = time.perf_counter() - t0
    return fit_s, lambda xt: booster.predict(xt, raw_score=True)


def fit_xgboost(task, rounds, x, y, threads, save):
    import xgboost as xgb
    params = dict(objective="binary:logistic" if task == "binary" else "reg:squarederror",
                  eta=LR, max_depth=DEPTH, max_bin=BINS, reg_lambda=LAMBDA, min_child_weight=1.0,
                  tree_method="hist", nthread=threads)
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    fit_s = time.perf_counter() - t0
    return fit_s, lambda xt: booster.predict(xgb.DMatrix(xt), output_margin=True)


FITTERS = {"korvane": fit_korvane, "lightgbm": fit_lightgbm, "xgboost": fit_xgboost}


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(args):
    lib, data_path, task, rounds = args.child
    with np.load(data_path) as d:
        x, y, xt, yt = (np.ascontiguousarray(d[k]) for k in ("x", "y", "xt", "yt"))
    threads = len(os.sched_getaffinity(0))
    base_kib = status_kib("VmRSS")
    try:  # restart the peak count so data loading does not count
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    fit_s, predict = FITTERS[lib](task, int(rounds), x, y, threads, args.save)
    peak_mib = max(status_kib("VmHWM") - base_kib, 0) / 1024
    t0 = time.perf_counter()
    pred = predict(xt)
    predict_s = time.perf_counter() - t0
    print(json.dumps({"fit": fit_s, "predict": predict_s, "metric": metric(task, yt, pred),
                      "peak": peak_mib}))


# --- driver -------------------------------------------------------------------

def installed(lib):
    r = subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True)
    return r.returncode == 0


def start_spinners(n):
    code = "while True: pass"
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(n)]


def stop_spinners(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def run_one(runner, case, data_path, save, timeout):
    label, lib, path = runner
    _, task, rounds, extra = CASES[case]
    cmd = [sys.executable, os.path.abspath(__file__), "--child", lib, data_path, task, str(rounds),
           "--bins", str(BINS)]
    if save:
        cmd += ["--save", save]
    if extra.get("one_core"):
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([path, env.get("PYTHONPATH", "")])
    return run_child(cmd, f"{label} on {case}", timeout, env)


def run_child(cmd, what, timeout, env=None):
    """The JSON result line of a child run, or None (said on stderr)."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"  {what}: no result within {timeout:.0f} s", file=sys.stderr)
        return None
    if r.returncode != 0:
        print(f"  {what} failed:\n{r.stderr[-2000:]}", file=sys.stderr)
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def median(results, key):
    vals = [r[key] for r in results if r is not None]
    return statistics.median(vals) if vals else float("nan")


def ratio(value, best):
    """value against the faster peer, when a peer gave a result."""
    if not (best > 0) or value != value:
        return "  -  "
    return f"{value / best:5.2f}x"


def report(case, runners, results, load):
    task = CASES[case][1]
    label_metric = "AUC" if task == "binary" else "RMSE"
    peers = [median(results[r[0]], "fit") for r in runners if r[1] in PEERS]
    best = min(peers) if peers else float("nan")
    peers_p = [median(results[r[0]], "predict") for r in runners if r[1] in PEERS]
    best_p = min(peers_p) if peers_p else float("nan")
    print(f"\n{case} (load average during the runs {min(load):.1f}-{max(load):.1f})")
    for label, _, _ in runners:
        res = results[label]
        fit, pred = median(res, "fit"), median(res, "predict")
        print(f"  {label:14s} fit {fit:8.3f} s ({ratio(fit, best)})  predict {pred:7.3f} s "
              f"({ratio(pred, best_p)})  {label_metric} {median(res, 'metric'):.5f}  "
              f"peak {median(res, 'peak'):7.1f} MiB  [{len([r for r in res if r])} runs]",
              flush=True)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def compare_models(pairs):
    same = True
    for a, b in pairs:
        if not (os.path.exists(a) and os.path.exists(b)):
            continue
        equal = same_bytes(a, b)
        same &= equal
        print(f"  {os.path.basename(a)} vs {b}: {'identical' if equal else 'DIFFERENT'}")
    return same


def main():
    global BINS
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=4)
    ap.add_argument("--save")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--korvane", action="append", default=[])
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--timeout", type=float, default=120.0,
                    help="seconds a run may take before it counts as no result")
    ap.add_argument("--save-models")
    ap.add_argument("--compare-models")
    ap.add_argument("--bins", type=int, default=BINS)
    args = ap.parse_args()
    BINS = args.bins
    if args.child:
        child(args)
        return
    runners = []
    for entry in args.korvane or ["korvane="]:
        label, _, path = entry.partition("=")
        runners.append((label or "korvane", "korvane", os.path.abspath(path) if path else None))
    runners += [(lib, lib, None) for lib in args.peers.split(",") if lib and installed(lib)]
    cases = [c for c in args.cases.split(",") if c]
    for c in cases:
        if c not in CASES:
            sys.exit(f"unknown case {c!r}; cases: {', '.join(CASES)}")
    if args.save_models:
        os.makedirs(args.save_models, exist_ok=True)
    print(f"{os.cpu_count()} cores, {args.repeats} runs per case and library, interleaved; "
          f"{BINS} bins; libraries: {', '.join(r[0] for r in runners)}")
    with tempfile.TemporaryDirectory() as cache:
        for case in cases:
            data_path = cached_data(CASES[case][0], cache)
            results = {r[0]: [] for r in runners}
            load = []
            spinners = start_spinners(4) if CASES[case][3].get("busy") else []
            try:
                for rep in range(args.repeats):
                    for runner in runners:
                        save = None
                        if args.save_models and runner[1] == "korvane" and rep == 0:
                            save = os.path.join(args.save_models, f"{runner[0]}-{case}.model")
                        load.append(os.getloadavg()[0])
                        results[runner[0]].append(run_one(runner, case, data_path, save,
                                                            args.timeout))
            finally:
                stop_spinners(spinners)
            report(case, runners, results, load)
    if not args.save_models:
        return
    # Each korvane build's models against the first build's, and against
    # those of an earlier run when asked.
    labels = [r[0] for r in runners if r[1] == "korvane"]
    pairs = []
    for case in cases:
        first = os.path.join(args.save_models, f"{labels[0]}-{case}.model")
        for label in labels[1:]:
            pairs.append((os.path.join(args.save_models, f"{label}-{case}.model"), first))
        if args.compare_models:
            for label in labels:
                name = f"{label}-{case}.model"
                pairs.append((os.path.join(args.save_models, name),
                              os.path.join(args.compare_models, name)))
    if pairs:
        print("\nmodel files")
        if not compare_models(pairs):
            sys.exit(1)


if __name__ == "__main__":
    main()
