"""Ordered target statistics on 6 categorical columns (10 to 100,000
levels), "binary", 80/20 split of --rows rows (default 300,000):

  - korvane with ordered_ctr switched on through a model file, against the
    same model without: seconds of the pipeline alone (no round), fit
    seconds, predict seconds, test AUC and log loss;
  - side by side (optional): scikit-learn's cross-fitted TargetEncoder
    feeding lightgbm on the same data: encoding seconds, fit seconds, test
    AUC and log loss.

bench/bench_ordered_ctr.cpp times fit_ordered_ctr and the prediction
widening alone on 1,000,000 rows.

Usage (korvane installed; pip install '.[bench]' adds the peers): python3 bench/bench_ordered_ctr.py [--rows=N] [--no-peer]
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

import korvane

LEVELS = [10, 100, 1000, 10000, 30000, 100000]
ROUNDS, DEPTH, LR = 60, 6, 0.15


def make_data(n, seed=11):
    rng = np.random.default_rng(seed)
    effects = [0.6 * np.random.default_rng(100 + i).normal(size=l) for i, l in enumerate(LEVELS)]
    x = np.column_stack([rng.integers(0, l, n) for l in LEVELS]).astype(np.float64)
    z = sum(e[x[:, i].astype(int)] for i, e in enumerate(effects))
    z += np.where((x[:, 0] + x[:, 1]) % 2 == 0, 0.8, -0.8)
    y = (rng.random(n) < 1 / (1 + np.exp(-z))).astype(np.float64)
    return x, y


def metrics(y, p):
    p = np.clip(p, 1e-15, 1 - 1e-15)
    order = np.argsort(p, kind="stable")
    ranks = np.empty(len(p))
    ranks[order] = np.arange(1, len(p) + 1)
    pos = y > 0.5
    auc = (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())
    return auc, float(np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p))))


def korvane_model(x, y, ordered_ctr):
    base = korvane.KorvaneModel(task="binary", cat_features=[True] * len(LEVELS), max_depth=DEPTH,
                                learning_rate=LR, num_bins=255)
    base.fit(x[:1000], y[:1000], 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        base.save_model(path)
        with open(path) as f:
            doc = json.load(f)
        doc["model"]["ordered_ctr"] = ordered_ctr
        with open(path, "w") as f:
            json.dump(doc, f)
        return korvane.KorvaneModel.load_model(path)


def main():
    rows = 300_000
    for a in sys.argv[1:]:
        if a.startswith("--rows="):
            rows = int(a.split("=")[1])
    x, y = make_data(rows)
    cut = rows * 4 // 5
    tx, ty, vx, vy = x[:cut], y[:cut], x[cut:], y[cut:]
    print(f"{rows} rows ({cut} train), {len(LEVELS)} categorical columns, {ROUNDS} rounds, depth {DEPTH}; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for on in (False, True):
        # The pipeline alone (no round): binning, plus fit_ordered_ctr and the
        # binning of its columns when switched on.
        m = korvane_model(tx, ty, on)
        t0 = time.perf_counter()
        m.fit(tx, ty, 0)
        print(f"  korvane ordered_ctr={on!s:5}: pipeline without rounds {time.perf_counter() - t0:6.2f} s")
        m = korvane_model(tx, ty, on)
        t0 = time.perf_counter()
        m.fit(tx, ty, ROUNDS)
        fit_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        p = 1 / (1 + np.exp(-np.asarray(m.predict(vx))))  # predict gives margins
        pred_s = time.perf_counter() - t0
        auc, ll = metrics(vy, p)
        print(f"  korvane ordered_ctr={on!s:5}: fit {fit_s:6.2f} s, predict {pred_s:.3f} s, "
              f"test AUC {auc:.4f}, log loss {ll:.4f}")
    if "--no-peer" in sys.argv:
        return
    try:
        import lightgbm
        from sklearn.model_selection import KFold
        from sklearn.preprocessing import TargetEncoder
    except ImportError:
        print("  (lightgbm or scikit-learn not installed: no peer)")
        return
    t0 = time.perf_counter()
    enc = TargetEncoder(target_type="binary", cv=KFold(5, shuffle=True, random_state=0))
    etx = enc.fit_transform(tx, ty)
    evx = enc.transform(vx)
    enc_s = time.perf_counter() - t0
    clf = lightgbm.LGBMClassifier(n_estimators=ROUNDS, max_depth=DEPTH, num_leaves=2**DEPTH, learning_rate=LR,
                                  verbose=-1)
    t0 = time.perf_counter()
    clf.fit(etx, ty)
    fit_s = time.perf_counter() - t0
    auc, ll = metrics(vy, clf.predict_proba(evx)[:, 1])
    print(f"  TargetEncoder + lightgbm   : encode {enc_s:.2f} s, fit {fit_s:6.2f} s, "
          f"test AUC {auc:.4f}, log loss {ll:.4f}")


if __name__ == "__main__":
    main()
