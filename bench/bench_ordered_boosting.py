"""Times the ordered-boosting family on the 1,000,000 x 28 binary problem of
bench_fit.py (200,000 test rows), depth 6: seconds per round, test AUC and
peak memory for the default, fold_ordered 5, ordered_boost with
subsample_rate 0.5, self_score_splits, leaf_correction 2 and stein_leaves.
Each configuration runs in its own process so that its peak memory is its
own. The two peers have none of these techniques, so none is timed here.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_ordered_boosting.py
           [--rows N] [--rounds N] [--only NAME]
"""
import argparse
import json
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import auc, make_problem  # noqa: E402
from bench_sampling import run_korvane  # noqa: E402

CONFIGS = {
    "default": {},
    "fold_ordered 5": dict(fold_ordered=5),
    "ordered_boost, subsample 0.5": dict(ordered_boost=True, subsample_rate=0.5),
    "subsample 0.5 (reference)": dict(subsample_rate=0.5),
    "self_score_splits": dict(self_score_splits=True),
    "leaf_correction 2": dict(leaf_correction=2),
    "stein_leaves": dict(stein_leaves=True),
}


def child(name, rows, rounds):
    x, y, xt, yt = make_problem("binary", quick=False)
    seconds, pred = run_korvane(CONFIGS[name], x[:rows], y[:rows], xt, rounds)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(dict(seconds=seconds, auc=auc(yt, pred), peak_mb=peak_mb)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--only", default="")
    ap.add_argument("--child", default="")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.rows, args.rounds)
        return
    print(f"{args.rows} x 28 binary, {args.rounds} rounds, depth 6; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    for name in CONFIGS:
        if args.only and args.only != name:
            continue
        out = subprocess.run([sys.executable, __file__, "--child", name, "--rows", str(args.rows),
                              "--rounds", str(args.rounds)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{name:30s} {r['seconds'] / args.rounds:8.4f} s/round  AUC {r['auc']:.5f}  "
              f"peak {r['peak_mb']:7.0f} MB", flush=True)


if __name__ == "__main__":
    main()
