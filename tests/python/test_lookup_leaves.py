"""Categorical lookup leaves and leaf experts: the cells recomputed in NumPy,
lookups against splits, ramps against an independent fit, pair and triple
lookups from the model file, the evaluation gate, every grower, the model
file round trip and independence from the processor count."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import korvane

NO_FEATURE = 0xFFFFFFFF


def model_dict(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]


def categories(n, n_cats, seed=0):
    return np.random.default_rng(seed).integers(0, n_cats, size=n).astype(np.float64)


def cell_value(Gc, Hc, d, s, lam, mcw):
    if not Hc >= mcw:
        return d
    if s > 0:
        return (d * s - Hc * (Gc / (lam + Hc))) / (s + Hc)
    return -Gc / (lam + Hc)


def test_depth0_lookup_cells_match_numpy(tmp_path):
    rng = np.random.default_rng(1)
    n = 200
    cat = categories(n, 8, seed=2)
    cat[:3] = 8.0  # a category of 3 rows, below min_child_weight
    effects = np.array([0.0, 2.0, -1.0, 3.0, 0.5, -2.0, 1.0, 4.0, 9.0])
    y = effects[cat.astype(int)] + 0.1 * rng.normal(size=n)
    lr, s, lam, mcw = 0.3, 4.0, 1.0, 5.0
    m = korvane.KorvaneModel(max_depth=0, cat_lookup_smooth=s, learning_rate=lr, lambda_reg=lam,
                             min_child_weight=mcw, cat_features=[True])
    m.fit(cat[:, None], y, 1)
    d = model_dict(m, tmp_path)
    base = d["base_score"]
    g = base - y  # squared error at the base score
    h = np.ones(n)
    v = -g.sum() / (h.sum() + lam + lam / np.sqrt(n))
    lookup = d["trees"][0]["cat_lookups"][0]
    assert lookup is not None and lookup["feature"] == 0
    bins = np.array(d["binned"]["cll_hash_bins"][:n])
    n_cells = len(lookup["bin_values"])
    assert n_cells == d["binned"]["cll_n_bins"][0]
    want = [cell_value(g[bins == c].sum(), h[bins == c].sum(), v, s, lam, mcw) for c in range(n_cells)]
    np.testing.assert_allclose(lookup["bin_values"], want, rtol=1e-12, atol=1e-14)
    assert lookup["default_value"] == pytest.approx(v, rel=1e-12)
    pred = m.predict(cat[:, None])
    for c in range(9):
        rows = cat == c
        cell = want[bins[rows][0]]
        np.testing.assert_allclose(pred[rows], base + lr * cell, rtol=1e-12)
    assert want[bins[cat == 8][0]] == v  # the rare category keeps the leaf value
    assert m.lookup_op_counts() == (1, 0, 0, 0, n_cells)


def test_depth1_lookups_fit_category_effects_far_better_than_splits():
    rng = np.random.default_rng(3)
    n = 2000
    cat = categories(n, 20, seed=4)
    y = rng.normal(size=20)[cat.astype(int)] * 2.0 + 0.1 * rng.normal(size=n)
    x = np.column_stack([cat, rng.normal(size=n)])
    mse = {}
    for s in (0.0, 1.0):
        m = korvane.KorvaneModel(max_depth=1, cat_lookup_smooth=s, learning_rate=0.3, cat_features=[True, False])
        m.fit(x, y, 10)
        mse[s] = np.mean((m.predict(x) - y) ** 2)
        if s > 0:
            assert m.lookup_op_counts()[0] > 0
    assert mse[1.0] < 0.2 * mse[0.0]


def test_single_leaf_ramp_matches_an_independent_fit(tmp_path):
    rng = np.random.default_rng(5)
    n = 400
    x = rng.uniform(-2, 2, size=(n, 1))
    y = 1.5 * x[:, 0] + 0.5 + 0.05 * rng.normal(size=n)
    lr, lam = 0.5, 1.0
    m = korvane.KorvaneModel(max_depth=0, adaptive_leaf_experts=True, learning_rate=lr, lambda_reg=lam,
                             num_bins=32)
    m.fit(x, y, 1)
    d = model_dict(m, tmp_path)
    tree = d["trees"][0]
    assert tree["ramp_k"] == 2
    assert [len(tree[k]) for k in ("ramp_features", "ramp_slopes", "leaf_pair_features", "leaf_pair_slopes")] == [2, 2, 2, 1]
    assert tree["ramp_features"] == [0, NO_FEATURE] and tree["leaf_pair_features"] == [NO_FEATURE, NO_FEATURE]
    # The ramp in NumPy: normalised bins x = bin / len(edges), Newton fit.
    base = d["base_score"]
    g, h = base - y, np.ones(n)
    bins = np.array(d["binned"]["bin_indices"][:n], dtype=np.float64)
    scale = max(len(d["binned"]["bin_edges"][0]), 1)
    xn = bins / scale
    G, H = g.sum(), h.sum()
    v = -G / (H + lam + lam / np.sqrt(n))
    Sg, Sh, Sxx = (g * xn).sum(), (h * xn).sum(), (h * xn * xn).sum()
    mean = Sh / H
    C = Sxx - Sh * mean
    gc = Sg - G * mean
    slope = -gc / (lam + C)
    assert tree["ramp_slopes"][0] == pytest.approx(slope / scale, rel=1e-10)
    assert tree["ramp_slopes"][1] == 0.0
    assert tree["values"][0] == pytest.approx(v - mean * slope, rel=1e-10)
    np.testing.assert_allclose(m.predict(x), base + lr * (tree["values"][0] + tree["ramp_slopes"][0] * bins),
                               rtol=1e-10)


def test_experts_fit_a_linear_target_far_better_than_stumps():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(3000, 3))
    y = 2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] + 0.1 * rng.normal(size=3000)
    mse = {}
    for experts in (False, True):
        m = korvane.KorvaneModel(max_depth=1, adaptive_leaf_experts=experts, learning_rate=0.3)
        m.fit(x, y, 15)
        mse[experts] = np.mean((m.predict(x) - y) ** 2)
    assert mse[True] < 0.3 * mse[False]
    # Without categorical columns only numeric lookups and ramps remain.
    m = korvane.KorvaneModel(max_depth=2, adaptive_leaf_experts=True, cat_lookup_smooth=1.0)
    m.fit(x, y, 5)
    single, pair, triple, numeric, cells = m.lookup_op_counts()
    assert single == pair == triple == 0


def cat_frame(n=3000, seed=7, n_cats=6):
    rng = np.random.default_rng(seed)
    a, b = categories(n, n_cats, seed), categories(n, n_cats, seed + 1)
    effect = rng.normal(size=(n_cats, n_cats))
    logit = 2.0 * effect[a.astype(int), b.astype(int)]
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(np.float64)
    return np.column_stack([a, b, rng.normal(size=n)]), y


def lookups_of(m, tmp_path):
    return [lk for t in model_dict(m, tmp_path)["trees"] for lk in t["cat_lookups"] if lk is not None]


def test_adaptive_smooth_changes_the_cells(tmp_path):
    x, y = cat_frame()
    cells = []
    for adaptive in (False, True):
        m = korvane.KorvaneModel(task="binary", max_depth=2, adaptive_leaf_experts=True, cat_lookup_smooth=2.0,
                                 adaptive_cat_lookup_smooth=adaptive, cat_features=[True, True, False])
        m.fit(x, y, 3)
        cells.append([lk["bin_values"] for lk in lookups_of(m, tmp_path)])
    assert cells[0] and cells[1] and cells[0] != cells[1]


def test_tuple_lookups_come_from_the_model_file(tmp_path):
    x, y = cat_frame()
    m = korvane.KorvaneModel(task="binary", max_depth=1, adaptive_leaf_experts=True, cat_lookup_smooth=2.0,
                             cat_features=[True, True, False])
    m.fit(x, y, 4)
    assert m.lookup_op_counts()[1:3] == (0, 0)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["cat_tuple_lookups"] = True
    path.write_text(json.dumps(doc))
    tuned = korvane.KorvaneModel.load_model(str(path))
    tuned.fit(x, y, 4)
    single, pair, triple, numeric, cells = tuned.lookup_op_counts()
    assert pair + triple > 0
    again = korvane.KorvaneModel.load_model(str(path))
    again.fit(x, y, 4)
    np.testing.assert_array_equal(again.predict(x), tuned.predict(x))


def test_gate_strips_noise_lookups_with_an_evaluation_set():
    rng = np.random.default_rng(8)
    n = 3000
    x = np.column_stack([categories(n, 30, seed=9), rng.normal(size=n)])
    y = x[:, 1] + rng.normal(size=n)  # the categories carry nothing
    kw = dict(max_depth=2, adaptive_leaf_experts=True, cat_lookup_smooth=0.5, cat_features=[True, False])
    plain = korvane.KorvaneModel(**kw)
    plain.fit(x[:2000], y[:2000], 6)
    gated = korvane.KorvaneModel(**kw)
    gated.fit(x[:2000], y[:2000], 6, eval_x=x[2000:], eval_y=y[2000:])
    assert plain.lookup_op_counts()[4] > 0
    assert gated.lookup_op_counts()[4] < plain.lookup_op_counts()[4]


@pytest.mark.parametrize("policy", ["oblivious", "leafwise", "depthwise"])
def test_every_grower_gets_lookups(policy):
    x, y = cat_frame()
    m = korvane.KorvaneModel(task="binary", grow_policy=policy, max_depth=2, cat_lookup_smooth=1.0,
                             cat_features=[True, True, False])
    m.fit(x, y, 3)
    assert m.lookup_op_counts()[0] > 0


CONFIGS = [
    dict(cat_lookup_smooth=1.0),
    dict(cat_lookup_smooth=1.0, grow_policy="oblivious"),
    dict(cat_lookup_smooth=1.0, grow_policy="leafwise"),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, adaptive_cat_lookup_smooth=True),
    dict(adaptive_leaf_experts=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, n_trees_per_round=2),
]


@pytest.mark.parametrize("kw", CONFIGS)
@pytest.mark.parametrize("task", ["binary", "regression"])
def test_model_file_round_trip(kw, task, tmp_path):
    x, y = cat_frame(n=1500)
    if task == "regression":
        y = y + x[:, 2]
    m = korvane.KorvaneModel(task=task, max_depth=3, cat_features=[True, True, False], **kw)
    m.fit(x, y, 5)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    back = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(x), m.predict(x))
    assert back.lookup_op_counts() == m.lookup_op_counts()


def test_one_processor_trains_the_same_model():
    if not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two processors")
    code = (
        "import sys, numpy as np, korvane\n"
        "rng = np.random.default_rng(0)\n"
        "n = 20000\n"
        "x = np.column_stack([rng.integers(0, 12, n), rng.integers(0, 5, n), rng.normal(size=(n, 3))])\n"
        "y = (np.sin(x[:, 0]) + x[:, 2] * (x[:, 1] > 2) + rng.normal(size=n) > 0).astype(float)\n"
        "m = korvane.KorvaneModel(task='binary', max_depth=4, adaptive_leaf_experts=True, cat_lookup_smooth=1.0,\n"
        "                         adaptive_cat_lookup_smooth=True, cat_features=[True, True, False, False, False])\n"
        "m.fit(x, y, 4)\n"
        "sys.stdout.write(m.predict(x[:2000]).tobytes().hex())\n"
    )
    def run(taskset=None):
        cmd = [sys.executable, "-c", code]
        if taskset is not None:
            cmd = ["taskset", "-c", taskset] + cmd
        return subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ)).stdout
    assert run("0") == run()


def test_honest_trees_refit_their_lookup_leaves_on_the_honest_rows(tmp_path):
    # The robust refit rewrites honest leaves from their honest rows; the
    # lookup refit then rewrites each lookup leaf's value, default and cells
    # from the same rows, so value and default agree again.
    x, y = cat_frame()
    kw = dict(task="binary", max_depth=2, honest=True, cat_lookup_smooth=1.0, cat_features=[True, True, False])
    m = korvane.KorvaneModel(**kw)
    m.fit(x, y, 3)
    n_lookups = 0
    for tree in model_dict(m, tmp_path)["trees"]:
        for leaf, lk in enumerate(tree["cat_lookups"]):
            if lk is None:
                continue
            n_lookups += 1
            assert lk["default_value"] == tree["values"][leaf]
    assert n_lookups > 0
    # Experts on honest trees train and round-trip.
    e = korvane.KorvaneModel(**dict(kw, adaptive_leaf_experts=True))
    e.fit(x, y, 3)
    path = tmp_path / "e.json"
    e.save_model(str(path))
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(path)).predict(x), e.predict(x))


def eval_loss(task, pred, y):
    if task == "regression":
        return np.mean((pred - y) ** 2)
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-pred)), 1e-15, 1 - 1e-15)
        return np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p)))
    z = pred.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return np.mean(-logp[np.arange(len(y)), y.astype(int)])


# Derived columns (interaction products, fold-evidence statistics) make the
# evaluation bins wider than the raw columns that carry lookup bins.
DERIVED_LOOKUP_CASES = [
    ("regression", dict(auto_interactions=True)),
    ("binary", dict(cat_features=[True, False, False, False], cat_fold_evidence=True)),
    ("multiclass", dict(cat_features=[True, False, False, False], cat_fold_evidence=True)),
]


@pytest.mark.parametrize("task,kw", DERIVED_LOOKUP_CASES)
def test_lookup_leaves_train_beside_derived_columns_and_an_evaluation_set(task, kw):
    rng = np.random.default_rng(5)

    def rows(n):
        x = rng.normal(size=(n, 4))
        t = x[:, 0] * x[:, 1] + 0.1 * rng.normal(size=n)
        if "cat_features" in kw:
            x[:, 0] = np.floor(np.abs(x[:, 0]) * 3)
        y = {"regression": t, "binary": (t > 0) * 1.0, "multiclass": np.digitize(t, [-0.5, 0.5]) * 1.0}[task]
        return x, y

    x, y = rows(400)
    ex, ey = rows(150)
    m = korvane.KorvaneModel(task=task, cat_lookup_smooth=5.0, seed=3, **kw)
    m.fit(x, y, 5, eval_x=ex, eval_y=ey)
    hist = m.val_loss_history()
    assert len(hist) == 5
    # The rounds scored the evaluation rows as prediction does.
    assert hist[-1] == pytest.approx(eval_loss(task, m.predict(ex), ey), rel=1e-9)


@pytest.mark.parametrize("field,value", [("feature", 3), ("feature2", 7), ("feature3", NO_FEATURE - 1)])
def test_categorical_lookup_past_the_columns_is_refused_at_load(tmp_path, field, value):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    x[:, 0] = rng.integers(0, 5, 300)
    m = korvane.KorvaneModel(cat_features=[True, False, False], cat_lookup_smooth=5.0, max_depth=2)
    m.fit(x, x[:, 0] + x[:, 1], 3)
    doc = {"format_version": 1, "model": model_dict(m, tmp_path)}
    lookups = doc["model"]["trees"][0]["cat_lookups"]
    node = next(i for i, lk in enumerate(lookups) if lk and not lk["is_numeric"])
    lookups[node][field] = value
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    reason = (f"tree 0: lookup {field} {value} at node {node} is not below the binned feature count 3")
    with pytest.raises(RuntimeError, match="^" + re.escape(f"deserialize model '{path}': {reason}") + "$"):
        korvane.KorvaneModel.load_model(str(path))
