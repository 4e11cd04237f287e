"""Interaction columns, residual evidence and the prediction widening,
on rows of 28 columns (20 numeric, 8 categorical of 4 to 200 levels):

  - predict on 1,000,000 x 28 rows for a model holding 10 product and 4
    hash columns, against the same trees evaluated on rows widened
    beforehand (a copy of the model file without the tables): the
    difference is the widening, given in ns per row and as a share of the
    call;
  - fit with and without auto_interactions (+ auto_cat_interactions, task
    "binary") at 200,000 and 1,000,000 rows;
  - fit with fold evidence, with and without residual rounds (3 rounds, set
    through the model file) at 1,000,000 rows, with 0 boosting rounds (the
    difference is the residual run) and with the full rounds (which also
    train on the residual columns).

No peer library builds these columns, so there is no side-by-side run.
The machine may be shared: the load average is printed with the figures.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_interactions.py [--rows=N] [--fit-rows=N,M] [--rounds=R]
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

import korvane

LEVELS = [4, 6, 10, 20, 50, 100, 150, 200]


def arg(name, default):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return a.split("=", 1)[1]
    return default


def make(n, seed=0):
    rng = np.random.default_rng(seed)
    num = rng.normal(size=(n, 20))
    cats = np.column_stack([rng.integers(0, k, n) for k in LEVELS]).astype(np.float64)
    x = np.column_stack([num, cats])
    signal = num[:, 0] * num[:, 1] + 0.5 * num[:, 2] * num[:, 3] + 0.3 * num[:, 4] + ((cats[:, 0] + cats[:, 1]) % 2)
    y = (signal + rng.normal(size=n) > 0.5).astype(np.float64)
    return x, y


def hash_col(a, b):
    ta, tb = np.trunc(a).astype(np.int64), np.trunc(b).astype(np.int64)
    return (((tb * 97) ^ (ta * 67)) & 0xFF).astype(np.float64)


PRODUCTS = [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9), (10, 11), (12, 13), (14, 15), (16, 17), (18, 19)]
HASHES = [(20, 21), (22, 23), (24, 25), (26, 27)]


def widened(x):
    cols = [x] + [(x[:, a] * x[:, b])[:, None] for a, b in PRODUCTS] + [hash_col(x[:, a], x[:, b])[:, None]
                                                                         for a, b in HASHES]
    return np.ascontiguousarray(np.hstack(cols))


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def widening(n_rows):
    # Train the trees on the widened columns, then give the same model the
    # tables that rebuild them from 28 raw columns.
    x, y = make(200_000)
    wide = widened(x)
    cat = [False] * 20 + [True] * 8 + [False] * 10 + [True] * 4
    m = korvane.KorvaneModel(task="binary", cat_features=cat, max_depth=6, num_bins=64, learning_rate=0.1)
    m.fit(wide, y, 100)
    with tempfile.TemporaryDirectory() as d:
        plain_path, table_path = os.path.join(d, "plain.json"), os.path.join(d, "tables.json")
        m.save_model(plain_path)
        doc = json.load(open(plain_path))
        edges = doc["model"]["binned"]["bin_edges"]
        doc["model"]["numeric_interaction_pairs"] = [list(p) for p in PRODUCTS]
        doc["model"]["numeric_interaction_edges"] = edges[28:38]
        doc["model"]["categorical_interaction_pairs"] = [list(p) for p in HASHES]
        doc["model"]["categorical_interaction_edges"] = edges[38:42]
        doc["model"]["cat_features"] = cat[:28]
        json.dump(doc, open(table_path, "w"))
        with_tables = korvane.KorvaneModel.load_model(table_path)
        plain = korvane.KorvaneModel.load_model(plain_path)
    tx, _ = make(n_rows, seed=1)
    twide = widened(tx)
    t_tables, a = best_of(lambda: with_tables.predict(tx))
    t_plain, b = best_of(lambda: plain.predict(twide))
    assert np.array_equal(a, b), "the widened rows must give the same predictions"
    diff = max(t_tables - t_plain, 0.0)
    print(f"predict {n_rows} x 28, 100 trees depth 6, 10 product + 4 hash columns:")
    print(f"  with tables {t_tables:.3f} s, pre-widened rows without tables {t_plain:.3f} s")
    print(f"  widening {diff / n_rows * 1e9:.1f} ns/row, {100 * diff / t_tables:.1f} % of the call")


def fit_seconds(x, y, rounds, **kw):
    m = korvane.KorvaneModel(task="binary", cat_features=[False] * 20 + [True] * 8, max_depth=6, num_bins=64, **kw)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    return time.perf_counter() - t0, m


def fits(sizes, rounds):
    for n in sizes:
        x, y = make(n)
        t_off, _ = fit_seconds(x, y, rounds)
        t_on, m = fit_seconds(x, y, rounds, auto_interactions=True, auto_cat_interactions=True)
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "m.json")
            m.save_model(p)
            doc = json.load(open(p))["model"]
        print(f"fit {n} x 28, {rounds} rounds: without interactions {t_off:.2f} s, with {t_on:.2f} s "
              f"(+{t_on - t_off:.2f} s; {len(doc['numeric_interaction_pairs'])} product, "
              f"{len(doc['categorical_interaction_pairs'])} hash columns)")


def residual(n, rounds):
    x, y = make(n)
    base = korvane.KorvaneModel(task="binary", cat_features=[False] * 20 + [True] * 8, cat_fold_evidence=True,
                                max_depth=6, num_bins=64)
    base.fit(x[:200], y[:200], 1)
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "m.json")
        base.save_model(p)
        doc = json.load(open(p))
        doc["model"]["cfe_residual_rounds"] = 3
        json.dump(doc, open(p, "w"))
        with_rounds = korvane.KorvaneModel.load_model(p)
    for r in (0, rounds):
        t0 = time.perf_counter()
        base.fit(x, y, r)
        t_off = time.perf_counter() - t0
        t0 = time.perf_counter()
        with_rounds.fit(x, y, r)
        t_on = time.perf_counter() - t0
        # With 0 rounds only the pipeline runs: the difference is the residual run itself.
        print(f"fit {n} x 28 with fold evidence, {r} rounds: {t_off:.2f} s; with 3 residual rounds {t_on:.2f} s "
              f"(+{t_on - t_off:.2f} s)")

def main():
    print("load average before:", " ".join(f"{v:.1f}" for v in os.getloadavg()), f"({os.cpu_count()} cores)")
    rounds = int(arg("rounds", "20"))
    widening(int(arg("rows", "1000000")))
    sizes = [int(s) for s in arg("fit-rows", "200000,1000000").split(",")]
    fits(sizes, rounds)
    residual(sizes[-1], rounds)
    print("load average after:", " ".join(f"{v:.1f}" for v in os.getloadavg()))


if __name__ == "__main__":
    main()
