"""Times the round techniques on the 1,000,000 x 28 binary problem of
bench_fit.py (200,000 test rows), depth 6:

  1. seconds per round for n_trees_per_round 1, 4 and 8 (all cores), and
     for 4 trees per round on 1, 2, 4 and all cores;
  2. dart_rate 0.1 over --dart-rounds rounds beside lightgbm (boosting
     "dart", drop_rate 0.1) and xgboost (booster "dart", rate_drop 0.1) when
     installed: seconds per round, test AUC and peak memory (each run in its
     own process);
  3. the cost of each gradient-shaping step per round, beside the default.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_round_techniques.py
           [--rows N] [--rounds N] [--dart-rows N] [--dart-rounds N]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import BINS, DEPTH, LAMBDA, LR, auc, available, make_problem  # noqa: E402
from bench_sampling import run_korvane, run_lightgbm, run_xgboost  # noqa: E402

SHAPING = {
    "default": {},
    "grad_momentum 0.5": dict(grad_momentum=0.5),
    "adam_beta2 0.9": dict(adam_beta2=0.9),
    "ortho_alpha 0.5": dict(ortho_alpha=0.5),
    "grad_clip 1": dict(grad_clip=1.0),
    "residual_focus 1": dict(residual_focus_alpha=1.0),
    "residual_focus split": dict(residual_focus_alpha=1.0, residual_focus_mode="split"),
    "split_criterion rank": dict(split_criterion="rank"),
    "bagging_temperature 1": dict(bagging_temperature=1.0),
}
DART = {
    "korvane": (run_korvane, dict(dart_rate=0.1)),
    "lightgbm": (run_lightgbm, dict(boosting="dart", drop_rate=0.1)),
    "xgboost": (run_xgboost, dict(booster="dart", rate_drop=0.1)),
}


def problem(rows):
    x, y, xt, yt = make_problem("binary", quick=False)
    return x[:rows], y[:rows], xt, yt


def line(label, seconds, rounds, extra=""):
    print(f"{label:36s} {seconds / rounds:8.4f} s/round {extra}", flush=True)


def dart_child(lib, rows, rounds):
    """One DART run in this process: prints a JSON line with the figures."""
    x, y, xt, yt = problem(rows)
    runner, kw = DART[lib]
    seconds, pred = runner(kw, x, y, xt, rounds)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(dict(seconds=seconds, auc=auc(yt, pred), peak_mb=peak_mb)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dart-rows", type=int, default=1_000_000)
    ap.add_argument("--dart-rounds", type=int, default=200)
    ap.add_argument("--dart-child", default="")
    args = ap.parse_args()
    if args.dart_child:
        dart_child(args.dart_child, args.dart_rows, args.dart_rounds)
        return

    x, y, xt, _ = problem(args.rows)
    cores = sorted(os.sched_getaffinity(0))
    print(f"{len(x)} x {x.shape[1]} binary, depth {DEPTH}, {args.rounds} rounds; "
          f"load {os.getloadavg()[0]:.1f} on {len(cores)} cores")
    for k in (1, 4, 8):
        seconds, _ = run_korvane(dict(n_trees_per_round=k), x, y, xt, args.rounds)
        line(f"n_trees_per_round {k}", seconds, args.rounds)
    for n in sorted({1, 2, 4, len(cores)}):
        os.sched_setaffinity(0, cores[:n])
        try:
            seconds, _ = run_korvane(dict(n_trees_per_round=4), x, y, xt, args.rounds)
        finally:
            os.sched_setaffinity(0, cores)
        line(f"n_trees_per_round 4 on {n} cores", seconds, args.rounds)
    for name, kw in SHAPING.items():
        seconds, _ = run_korvane(kw, x, y, xt, args.rounds)
        line(name, seconds, args.rounds)

    print(f"DART 0.1: {args.dart_rows} rows, {args.dart_rounds} rounds; load {os.getloadavg()[0]:.1f}")
    for lib in DART:
        if not available(lib):
            print(f"{lib:9s} not installed")
            continue
        out = subprocess.run([sys.executable, __file__, "--dart-child", lib, "--dart-rows", str(args.dart_rows),
                              "--dart-rounds", str(args.dart_rounds)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        line(f"{lib} dart 0.1", r["seconds"], args.dart_rounds,
             f"  AUC {r['auc']:.5f}  peak {r['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
