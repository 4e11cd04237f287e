"""Virtual features (jit_ltso_enabled), "regression", 16 numeric columns.

  - the phase: fit seconds of one round with the search on minus off, and
    the peak resident memory of each (own process), at --rows training rows
    (default 200,000) with a 50,000-row evaluation set;
  - prediction: rows/s of a model with 3 virtual columns (computed from the
    raw row at each virtual split) against the same trees reading the same
    3 columns materialised as raw columns.

No peer library has this technique.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_virtual_features.py [--rows=N]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import korvane

N_COLS, EVAL_ROWS = 16, 50_000


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n)
    x = rng.normal(size=(n, N_COLS)) * np.linspace(0.5, 2.0, N_COLS)
    x[:, 0] += z
    x[:, 1] += z
    y = x[:, 0] - x[:, 1] + np.maximum(x[:, 2] - 0.5, 0) * x[:, 3] + 0.2 * rng.normal(size=n)
    return x, y


PHASE = """
import json, os, resource, sys, tempfile, time, numpy as np, korvane
sys.path.insert(0, {here!r})
from bench_virtual_features import make_data, EVAL_ROWS
x, y = make_data({rows}, 1)
ex, ey = make_data(EVAL_ROWS, 2)
m = korvane.KorvaneModel(max_depth=6, num_bins=255, seed=1, jit_ltso_enabled={on})
t = time.perf_counter()
m.fit(x, y, 1, eval_x=ex, eval_y=ey)
seconds = time.perf_counter() - t
path = os.path.join(tempfile.mkdtemp(), "m.json")
m.save_model(path)
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, json.load(open(path))["model"]["n_features"])
"""


def phase(rows, on):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", PHASE.format(here=here, rows=rows, on=on)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


def best_rate(fn, rows, repeats=3):
    best = min(_timed(fn) for _ in range(repeats))
    return rows / best


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    rows = 200_000
    for a in sys.argv[1:]:
        if a.startswith("--rows="):
            rows = int(a.split("=", 1)[1])
    print(f"load: {os.getloadavg()}")
    off_s, off_mb, _ = phase(rows, False)
    on_s, on_mb, width = phase(rows, True)
    print(f"phase at {rows} x {N_COLS} (+{EVAL_ROWS} eval rows): {on_s - off_s:.2f} s "
          f"(one-round fit {on_s:.2f} s on, {off_s:.2f} s off); "
          f"peak RSS {on_mb:.0f} MiB on, {off_mb:.0f} MiB off; {width - N_COLS} virtual columns")

    x, y = make_data(rows, 1)
    ex, ey = make_data(EVAL_ROWS, 2)
    m = korvane.KorvaneModel(max_depth=6, num_bins=255, seed=1, jit_ltso_enabled=True)
    m.fit(x, y, 100, eval_x=ex, eval_y=ey)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        m.save_model(path)
        doc = json.load(open(path))
        b = doc["model"]["binned"]
        defs = b["virtual_defs"]
        # The same trees over the virtual columns materialised as raw columns.
        k = len(defs)
        b["virtual_defs"], b["virtual_first_id"] = [], 2**64 - 1
        b["n_raw_features"] = b["n_features"]
        json.dump(doc, open(path, "w"))
        flat = korvane.KorvaneModel.load_model(path)
    tx, _ = make_data(rows, 3)
    cols = [formula(kind, f, tx) for d in defs for kind, f in d.items()]
    widened = np.column_stack([tx] + cols)
    p_virtual = m.predict(tx)
    p_flat = flat.predict(widened)
    print(f"{k} virtual columns; max |difference| virtual vs materialised: {np.max(np.abs(p_virtual - p_flat)):.3g}")
    rv = best_rate(lambda: m.predict(tx), rows)
    rf = best_rate(lambda: flat.predict(widened), rows)
    print(f"predict {rows} rows, 100 trees depth 6: virtual {rv:,.0f} rows/s, materialised {rf:,.0f} rows/s")


def formula(kind, f, x):
    s = lambda v, t: np.where(v <= t, -1.0, 1.0)
    with np.errstate(all="ignore"):
        if kind == "Diff":
            return x[:, f["i"]] - x[:, f["j"]]
        if kind == "Ratio":
            return x[:, f["i"]] / (f["eps_floor"] + np.abs(x[:, f["j"]]))
        if kind == "HingePos":
            return np.maximum(x[:, f["i"]] - f["threshold"], 0)
        if kind == "HingeNeg":
            return np.maximum(f["threshold"] - x[:, f["i"]], 0)
        if kind == "GatedAbove":
            return np.where(x[:, f["gate_i"]] > f["threshold"], x[:, f["value_j"]], 0.0)
        if kind == "GatedBelow":
            return np.where(x[:, f["gate_i"]] <= f["threshold"], x[:, f["value_j"]], 0.0)
        if kind == "Walsh2":
            return s(x[:, f["i"]], f["threshold_i"]) * s(x[:, f["j"]], f["threshold_j"])
        if kind == "Walsh3":
            return (s(x[:, f["i"]], f["threshold_i"]) * s(x[:, f["j"]], f["threshold_j"])
                    * s(x[:, f["k"]], f["threshold_k"]))
    raise SystemExit(f"bench: no formula for {kind}")


if __name__ == "__main__":
    main()
