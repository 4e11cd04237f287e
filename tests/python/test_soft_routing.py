"""Soft routing (set_soft_predict_bandwidth, soft_leaf_bandwidth) on models
whose trees split on derived columns or whose leaves carry terms: every
column softens over its own spread, every leaf a row reaches gives its whole
output, and a small bandwidth gives the hard prediction."""
import json

import numpy as np
import pytest
from sklearn.datasets import make_friedman2

import korvane

TINY = 1e-9


def friedman_parts():
    # Rows 0-479 train, 480-639 evaluation, 640-799 test.
    x, y = make_friedman2(n_samples=800, noise=30.0, random_state=11)
    y = np.maximum(y, 0) / 10
    return (x[:480], y[:480]), (x[480:640], y[480:640]), (x[640:], y[640:])


def rmse(p, y):
    return float(np.sqrt(np.mean((np.asarray(p) - y) ** 2)))


def model_doc(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def soft(m, x, bw):
    m.set_soft_predict_bandwidth(bw)
    try:
        return np.asarray(m.predict(x))
    finally:
        m.set_soft_predict_bandwidth(0.0)


def continuous_rows(n=900, seed=0):
    # Continuous columns only, so that no row sits exactly on a split's edge
    # (a row there takes half of each side at any bandwidth).
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = 2 * x[:, 0] * x[:, 1] + 3 * np.maximum(x[:, 2], 0) + 0.3 * rng.normal(size=n)
    return x, y


def categorical_rows(n=900, seed=0):
    x, y = continuous_rows(n, seed)
    rng = np.random.default_rng(seed + 1)
    c = rng.integers(0, 8, n).astype(float)
    return np.c_[x, c], y + 2 * rng.normal(size=8)[c.astype(int)]


# ---- the reproduction: small bandwidths give the hard result ------------------------


@pytest.mark.parametrize("settings", [dict(jit_ltso_enabled=True), dict(adaptive_leaf_experts=True)],
                         ids=["virtual-features", "leaf-experts"])
def test_soft_prediction_stays_near_the_hard_one(settings):
    (xt, yt), (xe, ye), (xs, ys) = friedman_parts()
    m = korvane.KorvaneModel(seed=7, **settings)
    m.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    hard = rmse(m.predict(xs), ys)
    # Derived columns of a small range softened over a scale of 1.0, and
    # leaves without their terms, gave 2.4x and 2x the hard error here.
    assert abs(rmse(soft(m, xs, 0.01), ys) - hard) <= 0.05 * hard
    assert rmse(soft(m, xs, 0.5), ys) <= 1.3 * hard


# ---- derived columns ------------------------------------------------------------------

DERIVED = [
    ("interactions", dict(auto_interactions=True), continuous_rows),
    ("fold-evidence", dict(cat_fold_evidence=True, cat_features=[False] * 4 + [True]), categorical_rows),
]


@pytest.mark.parametrize("name,settings,rows", DERIVED, ids=[d[0] for d in DERIVED])
def test_derived_columns_route_softly_as_hard_at_a_tiny_bandwidth(name, settings, rows, tmp_path):
    x, y = rows()
    m = korvane.KorvaneModel(seed=1, **settings)
    m.fit(x[:600], y[:600], 40, eval_x=x[600:750], eval_y=y[600:750])
    doc, path = model_doc(m, tmp_path)
    raw = x.shape[1]
    split_on = {f for t in doc["trees"] for f in t["split_features"] if raw <= f < doc["n_features"]}
    assert split_on, "the trees must split on a derived column"
    xs = x[750:]
    hard = np.asarray(m.predict(xs))
    np.testing.assert_allclose(soft(m, xs, TINY), hard, rtol=0, atol=1e-9)
    m.set_soft_predict_bandwidth(0.3)
    wide = np.asarray(m.predict(xs))
    assert np.abs(wide - hard).max() > 1e-3  # the soft walk is taken
    m.save_model(str(path))
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(path)).predict(xs), wide)


@pytest.mark.parametrize("settings", [dict(jit_ltso_enabled=True), dict(auto_interactions=True)],
                         ids=["virtual-features", "interactions"])
def test_bandwidth_tuning_runs_on_derived_columns(settings, tmp_path):
    (xt, yt), (xe, ye), (xs, ys) = friedman_parts()
    twin = korvane.KorvaneModel(seed=7, **settings)
    twin.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    twin_doc, _ = model_doc(twin, tmp_path)
    assert twin_doc["n_features"] > xt.shape[1]

    # A fixed bandwidth refits the leaves and is kept (it was dropped
    # without a word once the bins held derived columns).
    fixed = korvane.KorvaneModel(seed=7, soft_leaf_bandwidth=0.5, **settings)
    fixed.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    doc, path = model_doc(fixed, tmp_path)
    assert doc["soft_predict_bandwidth"] == 0.5
    assert [t["values"] for t in doc["trees"]] != [t["values"] for t in twin_doc["trees"]]
    p = np.asarray(fixed.predict(xs))
    assert np.isfinite(p).all()
    assert rmse(p, ys) <= 1.3 * rmse(twin.predict(xs), ys)
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(path)).predict(xs), p)

    # The automatic search keeps a bandwidth only when it beats hard routing
    # on the evaluation rows: measured with the scales prediction uses, the
    # kept model predicts those rows better than the hard twin.
    auto = korvane.KorvaneModel(seed=7, soft_leaf_bandwidth=-1.0, **settings)
    auto.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    chosen = model_doc(auto, tmp_path)[0]["soft_predict_bandwidth"]
    assert chosen in (0.3, 0.5, 0.8, 1.2)
    assert rmse(auto.predict(xe), ye) < rmse(twin.predict(xe), ye)


# ---- leaf terms -----------------------------------------------------------------------

TERMS = [
    ("ramp", dict(leaf_linear=True, n_refine=2), continuous_rows, ["ramp_slopes"]),
    ("quadratic", dict(leaf_linear=True, leaf_quadratic=True, n_refine=2), continuous_rows, ["quad_slopes"]),
    ("experts", dict(adaptive_leaf_experts=True), continuous_rows, ["ramp_slopes", "leaf_pair_slopes"]),
    ("lookup", dict(cat_lookup_smooth=2.0, cat_features=[False] * 4 + [True]), categorical_rows, ["cat_lookups"]),
]


@pytest.mark.parametrize("name,settings,rows,fields", TERMS, ids=[t[0] for t in TERMS])
def test_leaf_terms_count_in_soft_routing(name, settings, rows, fields, tmp_path):
    x, y = rows()
    m = korvane.KorvaneModel(seed=1, **settings)
    m.fit(x[:600], y[:600], 20)  # no evaluation set: the terms are kept
    doc, path = model_doc(m, tmp_path)
    for field in fields:
        assert any(v not in (0, 0.0, None) for t in doc["trees"] for v in t[field] or []), field
    xs = x[750:]
    hard = np.asarray(m.predict(xs))
    np.testing.assert_allclose(soft(m, xs, TINY), hard, rtol=0, atol=1e-9)
    m.set_soft_predict_bandwidth(0.3)
    wide = np.asarray(m.predict(xs))
    assert np.abs(wide - hard).max() > 1e-3
    m.save_model(str(path))
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(path)).predict(xs), wide)


def test_soft_refit_keeps_the_leaf_terms():
    # The refit fits leaf values on top of the terms that soft routing now
    # adds: fitted as if the terms were absent, the values counted them twice
    # and no bandwidth beat hard routing on these rows.
    (xt, yt), (xe, ye), (xs, ys) = friedman_parts()
    twin = korvane.KorvaneModel(seed=7, adaptive_leaf_experts=True)
    twin.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    m = korvane.KorvaneModel(seed=7, adaptive_leaf_experts=True, soft_leaf_bandwidth=-1.0)
    m.fit(xt, yt, 60, eval_x=xe, eval_y=ye)
    assert rmse(m.predict(xe), ye) < 0.95 * rmse(twin.predict(xe), ye)
    assert rmse(m.predict(xs), ys) < rmse(twin.predict(xs), ys)


# ---- where soft routing departs from hard at any bandwidth ----------------------------


def gated_rows(n=900, seed=3):
    # x0 is 0 on half the rows, so the product column auto_interactions adds
    # for the pair (x0, x1) has a point mass at 0, one of its bin edges.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    x[:, 0] = np.maximum(x[:, 0], 0.0)
    y = 3 * x[:, 0] * x[:, 1] + 0.2 * rng.normal(size=n)
    return x, y, "regression"


def unseen_code_rows(n=900, seed=4):
    # Codes 0-5 in training; the test rows also hold code 6.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    c = rng.integers(0, 6, n).astype(float)
    c[750::4] = 6.0
    y = x[:, 0] + np.array([-2.0, -1.0, 0.0, 1.0, 2.0, 3.0, 0.0])[c.astype(int)] + 0.3 * rng.normal(size=n)
    return np.c_[x, c], y, "regression"


def unseen_pair_rows(n=900, seed=5):
    # Two code columns whose pairs (a, b) in training have b in {a, a + 1};
    # the test rows also hold pairs never seen together.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    a = rng.integers(0, 5, n).astype(float)
    b = a + rng.integers(0, 2, n)
    b[750::4] = (a[750::4] + 3) % 6
    logit = x[:, 0] + np.where((a + b) % 3 == 0, 2.0, -1.0)
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(float)
    return np.c_[x, a, b], y, "binary"


def edge_ties(doc, x):
    """Rows whose product column sits exactly on an edge a split uses."""
    raw = x.shape[1]
    (first, second), = doc["numeric_interaction_pairs"]
    edges = doc["binned"]["bin_edges"][raw]
    used = {edges[b] for t in doc["trees"] for f, b in zip(t["split_features"], t["split_bins"])
            if f == raw and b < len(edges)}
    return np.isin(x[:, first] * x[:, second], list(used))


DEPARTURES = [
    # A value exactly on an edge goes half to each side at any bandwidth.
    ("tie-on-derived-edge", dict(auto_interactions=True, max_interaction_features=1), gated_rows, "tie"),
    # An unknown category: predict's hard route bins it as missing; the soft
    # walk blends it by the children's rows, as the hard raw walk does.
    ("unseen-code", dict(cat_features=[False] * 3 + [True]), unseen_code_rows, "unknown"),
    ("unseen-pair", dict(auto_cat_interactions=True, cat_features=[False] * 2 + [True] * 2), unseen_pair_rows,
     "unknown"),
]


@pytest.mark.parametrize("name,settings,rows,kind", DEPARTURES, ids=[d[0] for d in DEPARTURES])
def test_soft_routing_departs_from_hard_only_where_documented(name, settings, rows, kind, tmp_path):
    x, y, task = rows()
    m = korvane.KorvaneModel(seed=1, task=task, **settings)
    m.fit(x[:600], y[:600], 40)
    doc, _ = model_doc(m, tmp_path)
    xs = x[750:]
    hard = np.asarray(m.predict(xs))
    raw_walk = np.asarray(m.predict_with_tree_mask(xs, [True] * m.n_trees()))
    tiny = soft(m, xs, TINY)
    apart = np.abs(tiny - hard) > 1e-9
    if kind == "tie":
        expected = edge_ties(doc, xs)
        # The raw walk routes a tie left, as predict does.
        np.testing.assert_allclose(raw_walk, hard, rtol=0, atol=1e-9)
        # The even share does not depend on the bandwidth.
        np.testing.assert_allclose(soft(m, xs, 1e-7)[expected], tiny[expected], rtol=0, atol=1e-9)
    else:
        expected = (xs[:, -1] == 6.0) if name == "unseen-code" else (xs[:, -1] == (xs[:, -2] + 3) % 6)
        np.testing.assert_allclose(tiny, raw_walk, rtol=0, atol=1e-9)
    assert expected.sum() >= 5, "the fixture must put rows on the mechanism"
    np.testing.assert_array_equal(apart, expected)
