"""Model file benchmark: save and load a model trained on a large matrix.

Trains a regression model on N x F standard-normal features (default
1,000,000 x 28, 500 trees) with fit_binned, then reports the file size and
the time and peak memory of save_model and load_model, each measured in a
fresh child process (peak = high-water RSS above the RSS just before the
call). When xgboost is installed (optional), the same is measured for its
JSON model of the same data, depth and tree count.

Usage (korvane installed; pip install '.[bench]' adds the peers):
    python3 bench/bench_model_file.py [--rows N] [--trees T]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

CHILD = textwrap.dedent("""
    import json, sys, time
    def rss_kb(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1])
    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    kind, action, path, out = sys.argv[1:5]
    if kind == "korvane":
        import korvane
        load = korvane.KorvaneModel.load_model
        save = lambda m, p: m.save_model(p)
    else:
        import xgboost
        def load(p):
            b = xgboost.Booster()
            b.load_model(p)
            return b
        save = lambda m, p: m.save_model(p)
    model = load(path) if action == "save" else None
    base = rss_kb("VmRSS:")
    reset_peak()
    t = time.perf_counter()
    if action == "load":
        model = load(path)
    else:
        save(model, out)
    seconds = time.perf_counter() - t
    print(json.dumps({"seconds": seconds, "peak_mb": (rss_kb("VmHWM:") - base) / 1024}))
""")


def measure(kind, action, path, out=""):
    res = subprocess.run([sys.executable, "-c", CHILD, kind, action, path, out or path + ".again"],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def report(name, path, tmp):
    size = os.path.getsize(path)
    load = measure(name, "load", path)
    save = measure(name, "save", path, os.path.join(tmp, name + "_again.json"))
    print(f"{name:8s} file {size / 1e6:9.1f} MB | save {save['seconds']:7.2f} s, peak +{save['peak_mb']:7.0f} MB"
          f" | load {load['seconds']:7.2f} s, peak +{load['peak_mb']:7.0f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=28)
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--max-depth", type=int, default=6)
    args = ap.parse_args()

    import korvane
    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    y = x[:, 0] - 0.5 * x[:, 1] + np.sin(x[:, 2]) + 0.1 * rng.normal(size=args.rows)
    print(f"{args.rows} x {args.features}, {args.trees} trees, max_depth {args.max_depth}, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        model = korvane.KorvaneModel(max_depth=args.max_depth, seed=1)
        t = time.perf_counter()
        model.fit_binned(korvane.KorvaneDataset(x, y), args.trees)
        print(f"korvane trained in {time.perf_counter() - t:.1f} s")
        path = os.path.join(tmp, "korvane.json")
        model.save_model(path)
        probe = x[:1000]
        assert korvane.KorvaneModel.load_model(path).predict(probe).tobytes() == model.predict(probe).tobytes()
        report("korvane", path, tmp)
        del model

        try:
            import xgboost
        except ImportError:
            print("xgboost not installed: skipped")
            return
        t = time.perf_counter()
        booster = xgboost.train({"max_depth": args.max_depth, "eta": 0.3, "tree_method": "hist", "max_bin": 256},
                                xgboost.DMatrix(x, label=y), num_boost_round=args.trees)
        print(f"xgboost {xgboost.__version__} trained in {time.perf_counter() - t:.1f} s")
        path = os.path.join(tmp, "xgboost.json")
        booster.save_model(path)
        report("xgboost", path, tmp)


if __name__ == "__main__":
    main()
