"""Times fit + predict of korvane against lightgbm and xgboost (when they
are installed: `pip install lightgbm xgboost`, optional) on two synthetic
problems, with the same rounds, depth, bins, learning rate and L2 penalty,
on all cores:

  binary      1,000,000 x 28 train, 200,000 test rows, 100 rounds, depth 6
  regression    200,000 x 200 train,  50,000 test rows, 100 rounds, depth 6

Prints one line per library and problem: fit and predict seconds, their
ratio to korvane's, and the test metric (AUC for binary, RMSE for
regression). With --peak-memory, each fit also runs alone in a child under
/usr/bin/time -v and its maximum resident set size is printed.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_fit.py [--quick] [--peak-memory]
"""
import importlib
import os
import re
import subprocess
import sys
import time

import numpy as np

ROUNDS, DEPTH, BINS, LR, LAMBDA = 100, 6, 255, 0.1, 1.0


def make_problem(name, quick):
    rng = np.random.default_rng(7)
    if name == "binary":
        n, d, n_test = (1_000_000, 28, 200_000) if not quick else (100_000, 28, 20_000)
    else:
        n, d, n_test = (200_000, 200, 50_000) if not quick else (20_000, 200, 5_000)
    x = rng.normal(size=(n + n_test, d))
    w = rng.normal(size=8)
    f = (x[:, :8] @ w + np.sin(3 * x[:, 8]) + x[:, 9] * x[:, 10] - np.abs(x[:, 11]))
    if name == "binary":
        y = (f + rng.logistic(size=len(f)) > 0).astype(np.float64)
    else:
        y = f + 0.5 * rng.normal(size=len(f))
    return x[:n], y[:n], x[n:], y[n:]


def auc(y, s):
    order = np.argsort(s, kind="stable")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    p = y.sum()
    return (ranks[y > 0.5].sum() - p * (p + 1) / 2) / (p * (len(y) - p))


def metric(name, y, pred):
    if name == "binary":
        return "AUC", auc(y, pred)
    return "RMSE", float(np.sqrt(np.mean((pred - y) ** 2)))


def run_korvane(name, x, y, xt):
    import korvane
    m = korvane.KorvaneModel(task=name, learning_rate=LR, max_depth=DEPTH, num_bins=BINS,
                             lambda_reg=LAMBDA, min_child_weight=1.0)
    t0 = time.perf_counter()
    m.fit(x, y, ROUNDS)
    t1 = time.perf_counter()
    pred = m.predict(xt)
    return t1 - t0, time.perf_counter() - t1, pred


def run_lightgbm(name, x, y, xt):
    import lightgbm as lgb
    params = dict(objective="binary" if name == "binary" else "regression", learning_rate=LR,
                  max_depth=DEPTH, num_leaves=2**DEPTH, max_bin=BINS, lambda_l2=LAMBDA,
                  min_child_weight=1.0, min_data_in_leaf=1, num_threads=os.cpu_count(), verbose=-1)
    t0 = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=ROUNDS)
    t1 = time.perf_counter()
    pred = booster.predict(xt, raw_score=True)
    return t1 - t0, time.perf_counter() - t1, pred


def run_xgboost(name, x, y, xt):
    import xgboost as xgb
    params = dict(objective="binary:logistic" if name == "binary" else "reg:squarederror",
                  eta=LR, max_depth=DEPTH, max_bin=BINS, reg_lambda=LAMBDA, min_child_weight=1.0,
                  tree_method="hist", nthread=os.cpu_count())
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=ROUNDS)
    t1 = time.perf_counter()
    pred = booster.predict(xgb.DMatrix(xt), output_margin=True)
    return t1 - t0, time.perf_counter() - t1, pred


RUNNERS = {"korvane": run_korvane, "lightgbm": run_lightgbm, "xgboost": run_xgboost}


def available(lib):
    if lib == "korvane":
        return True
    try:
        importlib.import_module(lib)
        return True
    except ImportError:
        return False


def peak_memory_mib(lib, name, quick):
    """Maximum resident set size of a child that builds the problem and fits once."""
    code = (f"import sys; sys.path[:0] = {sys.path!r}; import bench_fit as b; "
            f"x, y, xt, _ = b.make_problem({name!r}, {quick!r}); "
            f"b.RUNNERS[{lib!r}]({name!r}, x, y, xt)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True,
                       text=True, env=env)
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(found.group(1)) / 1024 if found else float("nan")


def main():
    quick = "--quick" in sys.argv
    peak = "--peak-memory" in sys.argv
    if peak and not os.path.exists("/usr/bin/time"):
        sys.exit("--peak-memory needs /usr/bin/time (apt-get install time)")
    libs = [lib for lib in RUNNERS if available(lib)]
    print(f"rounds {ROUNDS}, depth {DEPTH}, bins {BINS}, learning rate {LR}, lambda {LAMBDA}, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    for name in ("binary", "regression"):
        x, y, xt, yt = make_problem(name, quick)
        print(f"\n{name}: {x.shape[0]:,} x {x.shape[1]} train, {xt.shape[0]:,} test")
        base = None
        for lib in libs:
            fit_s, pred_s, pred = RUNNERS[lib](name, x, y, xt)
            if base is None:
                base = (fit_s, pred_s)
            label, value = metric(name, yt, np.asarray(pred, dtype=np.float64))
            line = (f"  {lib:9s} fit {fit_s:7.2f} s ({fit_s / base[0]:5.2f}x)  "
                    f"predict {pred_s:6.3f} s ({pred_s / base[1]:5.2f}x)  {label} {value:.5f}")
            if peak:
                line += f"  fit peak RSS {peak_memory_mib(lib, name, quick):8.0f} MiB"
            print(line, flush=True)


if __name__ == "__main__":
    main()
