"""Robust leaf refits, honest trees, the leaf post-steps (empirical-Bayes
scaling, sibling smoothing, sign confidence, the Newton-decrement cap) and
expert leaf admission, checked against independent computations and
against twin models trained without the step."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

# 16 bins keep these data sets below the shape at which the automatic split
# audit would hold rows out of the trees.
BINS = 16
MASK64 = (1 << 64) - 1


def model(**kw):
    kw.setdefault("num_bins", BINS)
    return korvane.KorvaneModel(**kw)


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def trees_of(m, tmp_path):
    return saved(m, tmp_path)[0]["trees"]


def linear_data(n=1200, n_features=4, seed=0, outliers=0.0, noise=0.3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    clean = 1.5 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2]
    y = clean + noise * rng.normal(size=n)
    hit = rng.random(n) < outliers
    y[hit] += rng.choice([-40.0, 60.0], size=hit.sum())
    return x, y, clean


# --- robust root values ------------------------------------------------------

def weighted_median(x, w):
    order = np.argsort(x, kind="stable")
    x, w = x[order], w[order]
    at = np.searchsorted(np.cumsum(w), w.sum() / 2.0)
    return x[min(at, len(x) - 1)]


def root_reference(kind, g, lam, p):
    """The root value from the gradients g (unit hessians) by the estimator `kind`."""
    n = len(g)
    steps, ones = -g, np.ones(n)
    lam_n = lam * max(10.0 / n, 1.0)
    H, G = float(n), g.sum()
    if kind == "trim":
        keep = min(n, max(int(np.floor(n * (1 - p) + 0.5)), 1))
        kept = g[np.argsort(np.abs(g), kind="stable")[:keep]]
        return -kept.sum() / (keep + lam * max(10.0 / keep, 1.0))
    m = weighted_median(steps, ones)
    if kind in ("median", "blend"):
        b = 1.0 if kind == "median" else p
        return b * H * m / (H + lam_n) - (1 - b) * G / (H + lam_n)
    s = max(1.4826 * weighted_median(np.abs(steps - m), ones), 1e-6)
    if kind == "clip":
        return np.clip(steps, m - p * s, m + p * s).sum() / (H + lam_n)
    mean = -G / H
    z = abs(mean - m) / s
    a = z * z / (p * p + z * z)
    return H * (a * m + (1 - a) * mean) / (H + lam_n)


ROBUST = [
    ("trim", {"leaf_trim_pct": 0.2}, 0.2),
    ("median", {"leaf_median": True}, None),
    ("blend", {"leaf_median_blend": 0.3}, 0.3),
    ("clip", {"leaf_mad_clip": 1.5}, 1.5),
    ("adaptive", {"leaf_adaptive_blend_kappa": 0.7}, 0.7),
]


@pytest.mark.parametrize("kind, kw, p", ROBUST)
def test_root_value_matches_the_estimator(kind, kw, p, tmp_path):
    x, y, _ = linear_data(n=250, outliers=0.1)
    m = model(max_depth=0, lambda_reg=2.0, **kw)
    m.fit(x, y, 1)
    doc, _ = saved(m, tmp_path)
    g = doc["base_score"] - y
    assert doc["trees"][0]["values"][0] == pytest.approx(root_reference(kind, g, 2.0, p), rel=1e-12, abs=1e-12)
    assert doc["trees"][0]["node_count"][0] == 250


def test_mad_clip_with_median_runs_the_clip_alone(tmp_path):
    x, y, _ = linear_data(n=250, outliers=0.1)
    roots = []
    for kw in ({"leaf_mad_clip": 1.5}, {"leaf_mad_clip": 1.5, "leaf_median": True}, {"leaf_median": True}):
        m = model(max_depth=0, **kw)
        m.fit(x, y, 1)
        roots.append(trees_of(m, tmp_path)[0]["values"][0])
    assert roots[0] == roots[1]
    assert roots[0] != roots[2]


def test_median_leaves_keep_the_clean_signal_under_outliers():
    x, y, clean = linear_data(n=3000, outliers=0.08, seed=1)
    xt, _, clean_t = linear_data(n=2000, seed=2)
    errors, corr = {}, {}
    for name, kw in (("plain", {}), ("median", {"leaf_median": True})):
        m = model(max_depth=3, learning_rate=0.2, **kw)
        m.fit(x, y, 60)
        errors[name] = np.mean((m.predict(xt) - clean_t) ** 2)
        corr[name] = np.corrcoef(m.predict(xt), clean_t)[0, 1]
    assert errors["median"] < 0.2 * errors["plain"]
    assert corr["median"] > 0.75 > 0.65 > corr["plain"]


# --- honest trees ------------------------------------------------------------

def cancer_parts():
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    cut = int(0.6 * len(y))
    return (x[order[:cut]], y[order[:cut]].astype(np.float64)), (x[order[cut:]], y[order[cut:]].astype(np.float64))


def binary_log_loss(y, margin):
    p = np.clip(1.0 / (1.0 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


# A robust refit moves a binary tree's leaves after growth; the training
# scores must follow the leaves as refitted, not the Newton values of their
# sums, or they drift from the model and the later trees chase the drift
# (these settings once scored 4x to 9x the plain model's test loss here).
@pytest.mark.parametrize("kw", [dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(leaf_mad_clip=3.0),
                                dict(leaf_median_blend=0.5), dict(leaf_adaptive_blend_kappa=1.0)])
def test_robust_binary_leaves_stay_near_the_plain_model(kw):
    (xtr, ytr), (xte, yte) = cancer_parts()

    def test_loss(**extra):
        m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, **extra)
        m.fit(xtr, ytr, 300)
        return binary_log_loss(yte, np.asarray(m.predict(xte)))

    plain = test_loss()
    p = ytr.mean()
    prior = binary_log_loss(yte, np.full(len(yte), np.log(p / (1 - p))))
    robust = test_loss(**kw)
    assert plain < 0.25 * prior
    assert robust < 2.0 * plain


@pytest.mark.parametrize("fraction, honest_rows", [(0.3, 300), (0.95, 900), (0.02, 100)])
def test_honest_trees_grow_on_part_and_count_leaves_on_the_rest(fraction, honest_rows, tmp_path):
    x, y, _ = linear_data(n=1000)
    m = model(max_depth=2, honest=True, honest_fraction=fraction)
    m.fit(x, y, 3)
    for tree in trees_of(m, tmp_path):
        counts = tree["node_count"]
        leaves = [i for i, f in enumerate(tree["split_features"]) if f == 0xFFFFFFFF]
        assert counts[0] == 1000 - honest_rows
        assert sum(counts[i] for i in leaves) == honest_rows


def test_complement_debias_mode_grows_with_the_honest_grower(tmp_path):
    # Same partition and seed: only the grower's split choice differs.
    x, y, _ = linear_data(n=1000, n_features=8, noise=2.0)
    structures = {}
    for mode in (0, 1):
        m = model(max_depth=4, honest=True, complement_debias_mode=mode, seed=3)
        m.fit(x, y, 3)
        trees = trees_of(m, tmp_path)
        assert trees[0]["node_count"][0] == 500
        structures[mode] = [(t["split_features"], t["split_bins"]) for t in trees]
    assert structures[0] != structures[1]


# --- post-steps against an untouched twin -------------------------------------

def twin_trees(tmp_path, rounds, x, y, on, **kw):
    a = model(**kw, **on)
    a.fit(x, y, rounds)
    b = model(**kw)
    b.fit(x, y, rounds)
    return trees_of(a, tmp_path), trees_of(b, tmp_path)


def test_sibling_leaves_move_toward_each_other(tmp_path):
    x, y, _ = linear_data(n=600)
    (a,), (b,) = twin_trees(tmp_path, 1, x, y, {"leaf_sibling_smooth": 0.5}, max_depth=2)
    c = 0.25
    sf = b["split_features"]
    for p, f in enumerate(sf):
        left, right = b["left_children"][p], b["right_children"][p]
        if f == 0xFFFFFFFF or sf[left] != 0xFFFFFFFF or sf[right] != 0xFFFFFFFF:
            continue
        vl, vr = b["values"][left], b["values"][right]
        assert a["values"][left] == pytest.approx(vl + c * (vr - vl), rel=1e-12)
        assert a["values"][right] == pytest.approx(vr + c * (vl - vr), rel=1e-12)
    assert a["values"] != b["values"]


def test_sign_confidence_scales_leaves_by_net_sign(tmp_path):
    x, y, _ = linear_data(n=800)
    yb = (y + np.random.default_rng(4).normal(size=800) > 0).astype(float)
    kw = dict(task="binary", max_depth=2)
    a = model(sign_confidence_gamma=1.0, **kw)
    a.fit(x, yb, 1)
    b = model(**kw)
    b.fit(x, yb, 1)
    ta, tb = trees_of(a, tmp_path)[0], trees_of(b, tmp_path)[0]
    leaf = np.array(b.leaf_indices(x))
    checked = 0
    for v in np.unique(leaf):
        # Gradients p - y: positive for label 0, negative for label 1.
        n1 = yb[leaf == v].sum()
        n0 = (leaf == v).sum() - n1
        assert ta["values"][v] == pytest.approx(tb["values"][v] * abs(n0 - n1) / (n0 + n1), rel=1e-12)
        checked += 1
    assert checked == 4


def test_leaf_eb_scales_the_first_tree_after_the_minimum(tmp_path):
    x, y, _ = linear_data(n=600)
    a, b = twin_trees(tmp_path, 6, x, y, {"leaf_eb": True, "leaf_eb_min_trees": 5, "leaf_eb_scale": 2.0},
                      max_depth=2)
    assert a[:5] == b[:5]
    # The earlier trees went unscaled, so as stored they are as fitted; the
    # spread is their mean square (about zero, the value the step pulls to).
    earlier = np.concatenate([t["values"] for t in b[:5]])
    tau2 = np.mean(earlier ** 2) * 2.0
    np.testing.assert_allclose(a[5]["values"], np.array(b[5]["values"]) * tau2 / (tau2 + 1.0), rtol=1e-12)


def test_newton_decrement_cap_bounds_every_node_and_binds(tmp_path):
    x, y, _ = linear_data(n=600)
    cap = 2.0
    a, b = twin_trees(tmp_path, 3, x, y, {"newton_decrement_cap": cap}, max_depth=3, lambda_reg=1.5)
    decrement_a = np.abs(a[0]["values"]) * np.sqrt(1.5 + np.array(a[0]["node_h_sum"]))
    decrement_b = np.abs(b[0]["values"]) * np.sqrt(1.5 + np.array(b[0]["node_h_sum"]))
    assert np.all(decrement_a <= cap * (1 + 1e-12))
    binding = decrement_b > cap
    assert binding.any() and not binding.all()
    np.testing.assert_allclose(decrement_a[binding], cap, rtol=1e-12)
    np.testing.assert_array_equal(np.array(a[0]["values"])[~binding], np.array(b[0]["values"])[~binding])


# --- expert admission ----------------------------------------------------------

def splitmix64(z):
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9 & MASK64
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB & MASK64
    return z ^ (z >> 31)


def calibration_rows(seed, rnd, tree, n):
    base = (seed + rnd * 0x9E3779B97F4A7C15 + tree * 0xBF58476D1CE4E5B9) & MASK64
    return [r for r in range(n) if splitmix64((base + r) & MASK64) % 4 == 0]


def piecewise_linear(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, 3))
    y = 2.0 * x[:, 0] + np.where(x[:, 1] > 0, 1.0, -1.0) + 0.1 * rng.normal(size=n)
    return x, y


def test_admission_grows_on_the_fit_rows(tmp_path):
    x, y = piecewise_linear(2000, 0)
    m = model(expert_leaf_admission=True, max_depth=2, seed=9)
    m.fit(x, y, 3)
    for r, tree in enumerate(trees_of(m, tmp_path)):
        assert tree["node_count"][0] == 2000 - len(calibration_rows(9, r, 0, 2000))


def test_admitted_experts_beat_the_plain_twin_and_round_trip(tmp_path):
    x, y = piecewise_linear(3000, 1)
    xe, ye = piecewise_linear(2000, 2)
    losses = {}
    for name, kw in (("plain", {}), ("experts", {"expert_leaf_admission": True})):
        m = model(max_depth=2, learning_rate=0.3, **kw)
        m.fit_binned(korvane.KorvaneDataset(x, y, eval_x=xe, eval_y=ye, num_bins=BINS), 10)
        losses[name] = m.val_loss_history()[-1]
        if name == "experts":
            doc, path = saved(m, tmp_path)
            admitted = [t for t in doc["trees"] if any(f != 0xFFFFFFFF for f in t["ramp_features"])]
            assert admitted and all(t["ramp_k"] == 2 for t in admitted)
            loaded = korvane.KorvaneModel.load_model(str(path))
            np.testing.assert_array_equal(loaded.predict(xe), m.predict(xe))
    assert losses["experts"] < losses["plain"]


@pytest.mark.parametrize("max_terms, k", [(9, 4), (0, 1), (3, 3)])
def test_expert_size_comes_from_the_model_file(max_terms, k, tmp_path):
    x, y = piecewise_linear(2000, 3)
    m = model(expert_leaf_admission=True, max_depth=1)
    m.fit(x, y, 1)
    doc, path = saved(m, tmp_path)
    full = json.loads(path.read_text())
    full["model"]["expert_max_terms"] = max_terms
    path.write_text(json.dumps(full))
    edited = korvane.KorvaneModel.load_model(str(path))
    edited.fit(x, y, 4)
    trees = trees_of(edited, tmp_path)
    admitted = [t for t in trees if any(f != 0xFFFFFFFF for f in t["ramp_features"])]
    assert admitted
    for t in admitted:
        assert t["ramp_k"] == k
        assert len(t["ramp_features"]) == k * len(t["values"])


def test_negative_alpha_max_in_a_file_admits_nothing(tmp_path):
    x, y = piecewise_linear(2000, 3)
    m = model(expert_leaf_admission=True, max_depth=1)
    m.fit(x, y, 1)
    _, path = saved(m, tmp_path)
    full = json.loads(path.read_text())
    full["model"]["expert_alpha_max"] = -1.0
    path.write_text(json.dumps(full))
    edited = korvane.KorvaneModel.load_model(str(path))
    edited.fit(x, y, 4)
    assert all(t["ramp_k"] == 1 and all(f == 0xFFFFFFFF for f in t["ramp_features"]) for t in trees_of(edited, tmp_path))


# --- files and threads -----------------------------------------------------------

ALL_STEPS = [
    {"leaf_trim_pct": 0.1}, {"leaf_median": True}, {"leaf_mad_clip": 2.0},
    {"leaf_adaptive_blend_kappa": 1.0}, {"leaf_median_blend": 0.5},
    {"honest": True, "complement_debias_mode": 2}, {"honest": True, "subsample_rate": 0.7, "honest_fraction": 0.0},
    {"leaf_eb": True, "leaf_eb_min_trees": 5}, {"leaf_sibling_smooth": 0.3},
    {"newton_decrement_cap": 0.5}, {"expert_leaf_admission": True},
    {"honest": True, "n_trees_per_round": 3, "leaf_median": True},
]


@pytest.mark.parametrize("kw", ALL_STEPS)
def test_models_round_trip_through_the_model_file(kw, tmp_path):
    x, y = piecewise_linear(1500, 5)
    m = model(max_depth=3, **kw)
    m.fit(x, y, 8)
    _, path = saved(m, tmp_path)
    loaded = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


def test_binary_steps_round_trip(tmp_path):
    x, y = piecewise_linear(1500, 6)
    yb = (y > 0).astype(float)
    m = model(task="binary", max_depth=3, sign_confidence_gamma=0.7, honest=True, leaf_eb=True,
              leaf_eb_min_trees=5)
    m.fit(x, yb, 8)
    _, path = saved(m, tmp_path)
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(path)).predict(x), m.predict(x))


def test_leaf_steps_do_not_depend_on_the_thread_count():
    code = textwrap.dedent("""
        import numpy as np, korvane
        rng = np.random.default_rng(7)
        x = rng.normal(size=(40000, 6)); y = x[:, 0] - x[:, 1] + rng.standard_t(2, size=40000)
        out = []
        for kw in ({"honest": True, "complement_debias_mode": 1, "leaf_mad_clip": 2.0},
                   {"expert_leaf_admission": True, "leaf_eb": True, "leaf_eb_min_trees": 5},
                   {"leaf_median": True, "n_trees_per_round": 3, "newton_decrement_cap": 1.0}):
            m = korvane.KorvaneModel(num_bins=64, max_depth=4, seed=2, **kw)
            m.fit(x, y, 10)
            out.append([v.hex() for v in m.predict(x[:500])])
        print(out)
    """)
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    run = lambda pre: subprocess.run(pre + [sys.executable, "-c", code], capture_output=True, check=True,
                                     env=dict(os.environ)).stdout
    pinned = run(["taskset", "-c", "0"])
    assert pinned.count(b"0x") == 1500
    assert pinned == run([])
