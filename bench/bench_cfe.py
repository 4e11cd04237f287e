"""Categorical fold evidence on 1,000,000 rows with 8 categorical columns
(10 to 10,000 levels) and 20 numeric ones, regression:

  - the whole fit (20 rounds, depth 6) with and without fold evidence, on one
    core (taskset -c 0) and on all, with the peak memory of each run;
  - the fit pipeline alone (0 rounds), whose difference is fit_cfe plus the
    binning of its columns;
  - predict on 200,000 test rows (widening included) and the test RMSE.

Side by side (optional): scikit-learn's cross-fitted TargetEncoder feeding
lightgbm on the same data: encoding seconds, fit seconds, test RMSE.
bench/bench_cfe.cpp times fit_cfe and the prediction widening alone.

Each run is its own process (for its peak memory and CPU set). On a machine
shared with other busy processes, OpenMP workers are asked to wait
passively (OMP_WAIT_POLICY=passive) unless the variable is already set.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_cfe.py [--quick | --rows=N] [--no-one-core] [--no-peer]
"""
import json
import os
import subprocess
import sys
import textwrap

os.environ.setdefault("OMP_WAIT_POLICY", "passive")

LEVELS = [10, 30, 100, 300, 1000, 3000, 10000, 10000]
ROUNDS, DEPTH = 20, 6

DATA = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    LEVELS = %r
    def make(n, seed):
        rng = np.random.default_rng(seed)
        eff = np.random.default_rng(7)
        effects = [0.5 * eff.normal(size=k) for k in LEVELS]
        cats = np.column_stack([rng.integers(0, k, n) for k in LEVELS]).astype(np.float64)
        num = rng.normal(size=(n, 20))
        y = sum(e[cats[:, c].astype(np.int64)] for c, e in enumerate(effects)) + num[:, 0] + 0.5 * rng.normal(size=n)
        return np.hstack([cats, num]), y
    n = int(sys.argv[1]); n_test = n // 5
    x, y = make(n, 1); tx, ty = make(n_test, 2)
    out = {}
    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
""" % LEVELS)

KORVANE = DATA + textwrap.dedent("""
    import korvane
    cfe = sys.argv[2] == "1"; rounds = int(sys.argv[3])
    m = korvane.KorvaneModel(cat_features=[True] * 8 + [False] * 20, cat_fold_evidence=cfe,
                             cfe_demote_raw=False, max_depth=%d, learning_rate=0.3)
    t0 = time.perf_counter(); m.fit(x, y, rounds); out["fit_s"] = time.perf_counter() - t0
    out["columns"] = len(m.feature_split_counts())
    if rounds:
        t0 = time.perf_counter(); p = m.predict(tx); out["predict_s"] = time.perf_counter() - t0
        out["rmse"] = float(np.sqrt(np.mean((p - ty) ** 2)))
    out["peak_mb"] = peak_mb()
    print(json.dumps(out))
""" % DEPTH)

PEER = DATA + textwrap.dedent("""
    import lightgbm
    from sklearn.preprocessing import TargetEncoder
    t0 = time.perf_counter()
    enc = TargetEncoder(target_type="continuous", random_state=0)
    xe = np.hstack([enc.fit_transform(x[:, :8], y), x[:, 8:]])
    txe = np.hstack([enc.transform(tx[:, :8]), tx[:, 8:]])
    out["encode_s"] = time.perf_counter() - t0
    m = lightgbm.LGBMRegressor(n_estimators=%d, max_depth=%d, num_leaves=63, learning_rate=0.3, verbose=-1)
    t0 = time.perf_counter(); m.fit(xe, y); out["fit_s"] = time.perf_counter() - t0
    out["rmse"] = float(np.sqrt(np.mean((m.predict(txe) - ty) ** 2)))
    out["peak_mb"] = peak_mb()
    print(json.dumps(out))
""" % (ROUNDS, DEPTH))


def run(code, args, one_core=False):
    cmd = [sys.executable, "-c", code] + [str(a) for a in args]
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    done = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ))
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    quick = "--quick" in sys.argv
    n = 200_000 if quick else 1_000_000
    for arg in sys.argv[1:]:
        if arg.startswith("--rows="):
            n = int(arg.split("=", 1)[1])
    print(f"{n} rows x (8 categorical + 20 numeric), {ROUNDS} rounds, depth {DEPTH}; load {os.getloadavg()}")
    cores = [False] if "--no-one-core" in sys.argv else [True, False]
    for one in cores:
        label = "1 core " if one else "all    "
        base0 = run(KORVANE, [n, 0, 0], one)
        cfe0 = run(KORVANE, [n, 1, 0], one)
        print(f"  {label} pipeline only (0 rounds): without {base0.get('fit_s', 0):.2f} s, "
              f"with fold evidence {cfe0.get('fit_s', 0):.2f} s -> fit_cfe and its binning "
              f"{cfe0.get('fit_s', 0) - base0.get('fit_s', 0):.2f} s  {cfe0.get('error', '')}", flush=True)
        for cfe in (0, 1):
            r = run(KORVANE, [n, cfe, ROUNDS], one)
            if "error" in r:
                print(f"  {label} korvane cfe={cfe}: {r['error']}")
                continue
            print(f"  {label} korvane {'with' if cfe else 'without'} fold evidence: fit {r['fit_s']:.2f} s, "
                  f"predict {r['predict_s']:.2f} s, {r['columns']} columns, test RMSE {r['rmse']:.4f}, "
                  f"peak {r['peak_mb']:.0f} MB", flush=True)
    if "--no-peer" in sys.argv:
        return
    try:
        import lightgbm  # noqa: F401
        import sklearn  # noqa: F401
    except ImportError:
        return
    r = run(PEER, [n])
    if "error" in r:
        print(f"  peer: {r['error']}")
    else:
        print(f"  all     TargetEncoder + lightgbm: encode {r['encode_s']:.2f} s, fit {r['fit_s']:.2f} s, "
              f"test RMSE {r['rmse']:.4f}, peak {r['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
