"""What each training road costs: time per round of every technique as a
ratio to the default model's, on one data set, with lightgbm and xgboost
beside it where they have the technique (optional; skipped when missing).

Every run is a fresh child process and the settings take turns run by run
(interleaved), so a load change on a shared machine hits all of them alike.
Data: 100,000 x 28 binary (the synthetic problem of compare.py, 25,000 test
rows), depth 6, 255 bins, learning rate 0.1, lambda 1, 30 rounds.

Printed per setting and library: median ms per round, the ratio to
korvane's default, the test AUC and the median peak memory of the fit above
its input (MiB).

Usage (korvane installed; pip install '.[bench]' adds the peers):
  python3 bench/techniques_speed.py [--repeats 3]
      [--only name,name] [--rows N] [--rounds N] [--no-peers]
      [--save-models DIR] [--compare-models DIR] [--bins 255]
--save-models writes korvane's model per setting (first run); --compare-models
checks them byte for byte against those in DIR (exit 1 when any differs).
--bins sets every library's bin count (255 by default; korvane's own default is 256).
"""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import (BINS, DEPTH, LAMBDA, LR, installed, median, metric, run_child,  # noqa: E402
                     same_bytes, status_kib, synthetic, with_missing)

# setting -> (korvane keywords, lightgbm params or None, xgboost params or None)
SETTINGS = {
    "default": ({}, {}, {}),
    "plain grower": ({"grow_policy": "DepthWise"}, None, None),
    "subsample 0.5": ({"subsample_rate": 0.5}, {"bagging_fraction": 0.5, "bagging_freq": 1},
                      {"subsample": 0.5}),
    "GOSS 0.2/0.1": ({"goss_top_rate": 0.2, "goss_other_rate": 0.1},
                     {"data_sample_strategy": "goss", "top_rate": 0.2, "other_rate": 0.1}, None),
    "colsample 0.5": ({"colsample_bytree": 0.5}, {"feature_fraction": 0.5},
                      {"colsample_bytree": 0.5}),
    "extra_trees": ({"extra_trees": True}, {"extra_trees": True}, None),
    "oblivious": ({"grow_policy": "oblivious"}, None, None),
    "dart 0.1": ({"dart_rate": 0.1}, {"boosting": "dart", "drop_rate": 0.1},
                 {"booster": "dart", "rate_drop": 0.1}),
    "3 trees/round": ({"n_trees_per_round": 3}, None, None),
    "lookahead 0.5": ({"grow_policy": "DepthWise", "lookahead_alpha": 0.5}, None, None),
    "nan 2%": ({}, {}, {}),
}


def make_data(rows, nan_rate):
    x, y, xt, yt = synthetic(rows, 28, rows // 4, "binary")
    if nan_rate > 0:
        x, xt = with_missing(x, xt, nan_rate)
    return x, y, xt, yt


# --- children -----------------------------------------------------------------

def fit(lib, kw, rounds, bins, x, y, save):
    threads = len(os.sched_getaffinity(0))
    if lib == "korvane":
        import korvane
        m = korvane.KorvaneModel(task="binary", learning_rate=LR, max_depth=DEPTH, num_bins=bins,
                                 lambda_reg=LAMBDA, min_child_weight=1.0, seed=1, **kw)
        t0 = time.perf_counter()
        m.fit(x, y, rounds)
        seconds = time.perf_counter() - t0
        if save:
            m.save_model(save)
        return seconds, m.predict
    if lib == "lightgbm":
        import lightgbm as lgb
        params = dict(objective="binary", learning_rate=LR, max_depth=DEPTH, num_leaves=2**DEPTH,
                      max_bin=bins, lambda_l2=LAMBDA, min_child_weight=1.0, min_data_in_leaf=1,
                      num_threads=threads, verbose=-1, seed=1, **kw)
        t0 = time.perf_counter()
        booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=rounds)
        return time.perf_counter() - t0, lambda xt: booster.predict(xt, raw_score=True)
    import xgboost as xgb
    params = dict(objective="binary:logistic", eta=LR, max_depth=DEPTH, max_bin=bins,
                  reg_lambda=LAMBDA, min_child_weight=1.0, tree_method="hist", nthread=threads,
                  seed=1, **kw)
    t0 = time.perf_counter()
    booster = xgb.train(params, xgb.DMatrix(x, y), num_boost_round=rounds)
    return time.perf_counter() - t0, lambda xt: booster.predict(xgb.DMatrix(xt), output_margin=True)


def child(job_text):
    job = json.loads(job_text)
    with np.load(job["data"]) as d:
        x, y, xt, yt = (np.ascontiguousarray(d[k]) for k in ("x", "y", "xt", "yt"))
    base_kib = status_kib("VmRSS")
    try:  # restart the peak count so data loading does not count
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    seconds, predict = fit(job["lib"], job["kw"], job["rounds"], job["bins"], x, y,
                           job.get("save"))
    peak = max(status_kib("VmHWM") - base_kib, 0) / 1024
    print(json.dumps({"fit": seconds, "metric": metric("binary", yt, predict(xt)), "peak": peak}))


# --- driver -------------------------------------------------------------------

def run(job, timeout):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)]
    return run_child(cmd, f"{job['lib']} {job['name']}", timeout)


def model_file(name):
    return name.replace(" ", "_").replace("/", "-") + ".model"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--timeout", type=float, default=600.0)
    ap.add_argument("--save-models")
    ap.add_argument("--compare-models")
    ap.add_argument("--bins", type=int, default=BINS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    names = [n for n in args.only.split(",") if n] or list(SETTINGS)
    for n in names:
        if n not in SETTINGS:
            sys.exit(f"unknown setting {n!r}; settings: {', '.join(SETTINGS)}")
    if "default" not in names:
        names.insert(0, "default")
    peers = [] if args.no_peers else [p for p in ("lightgbm", "xgboost") if installed(p)]
    jobs = []
    for name in names:
        kw, lgb_kw, xgb_kw = SETTINGS[name]
        for lib, params in (("korvane", kw), ("lightgbm", lgb_kw), ("xgboost", xgb_kw)):
            if params is not None and (lib == "korvane" or lib in peers):
                jobs.append({"name": name, "lib": lib, "kw": params, "rounds": args.rounds,
                             "bins": args.bins})
    if args.save_models:
        os.makedirs(args.save_models, exist_ok=True)
    results = {(j["name"], j["lib"]): [] for j in jobs}
    loads = []
    with tempfile.TemporaryDirectory() as cache:
        paths = {}
        for nan_rate in (0.0, 0.02):
            paths[nan_rate] = os.path.join(cache, f"data-{nan_rate}.npz")
            x, y, xt, yt = make_data(args.rows, nan_rate)
            np.savez(paths[nan_rate], x=x, y=y, xt=xt, yt=yt)
        for rep in range(args.repeats):
            for j in jobs:
                job = dict(j, data=paths[0.02 if j["name"] == "nan 2%" else 0.0])
                if args.save_models and j["lib"] == "korvane" and rep == 0:
                    job["save"] = os.path.join(args.save_models, model_file(j["name"]))
                loads.append(os.getloadavg()[0])
                results[(j["name"], j["lib"])].append(run(job, args.timeout))
    base = median(results[("default", "korvane")], "fit")
    print(f"{args.rows:,} x 28 binary, {args.rounds} rounds, depth {DEPTH}, {args.bins} bins; "
          f"{args.repeats} interleaved runs; {os.cpu_count()} cores, load {min(loads):.1f}-{max(loads):.1f}")
    print(f"{'setting':16s} {'library':9s} {'ms/round':>9s} {'ratio':>7s} {'AUC':>8s} {'peak MiB':>9s}")
    for name in names:
        for lib in ("korvane", "lightgbm", "xgboost"):
            if (name, lib) not in results:
                continue
            res = results[(name, lib)]
            t = median(res, "fit")
            print(f"{name:16s} {lib:9s} {1000 * t / args.rounds:9.1f} {t / base:7.2f} "
                  f"{median(res, 'metric'):8.5f} {median(res, 'peak'):9.1f}", flush=True)
    if args.compare_models and args.save_models:
        same = True
        for name in names:
            f = model_file(name)
            a, b = os.path.join(args.save_models, f), os.path.join(args.compare_models, f)
            if os.path.exists(a) and os.path.exists(b):
                equal = same_bytes(a, b)
                same &= equal
                print(f"  {f}: {'identical' if equal else 'DIFFERENT'}")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
