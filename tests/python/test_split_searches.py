"""Oblique and categorical-pair splits, lookahead, the root interval audit
and honest arbitration, trained through the depth-wise grower (and the
leaf-wise one for the two searches). Few bins keep the automatic split
audit off, so every tree is grown by the grower under test."""
import json

import numpy as np
import pytest

import korvane

LEAF = 0xFFFFFFFF


def model(**kw):
    kw.setdefault("num_bins", 16)
    return korvane.KorvaneModel(**kw)


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return path, json.loads(path.read_text())["model"]


def mse(m, x, y):
    return float(np.mean((m.predict(x) - y) ** 2))


def assert_round_trip(m, x, tmp_path):
    path, _ = saved(m, tmp_path, "rt.json")
    loaded = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    assert loaded.split_op_counts() == m.split_op_counts()
    assert loaded.feature_split_counts() == m.feature_split_counts()


def diagonal(n=4000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 2))
    return x, (x[:, 0] + x[:, 1] > 0).astype(np.float64)


# --- oblique -----------------------------------------------------------------

def test_oblique_fits_a_diagonal_better_than_its_axis_aligned_twin(tmp_path):
    x, y = diagonal()
    plain = model(max_depth=2)
    plain.fit(x, y, 10)
    oblique = model(max_depth=2, sparse_oblique_splits=True)
    oblique.fit(x, y, 10)
    assert oblique.split_op_counts()[3] > 0
    assert plain.split_op_counts()[3] == 0
    assert mse(oblique, x, y) < 0.5 * mse(plain, x, y)
    # Both features of an oblique node count as used.
    assert all(c > 0 for c in oblique.feature_split_counts())
    _, doc = saved(oblique, tmp_path)
    edges = doc["binned"]["bin_edges"]
    seen = 0
    for tree in doc["trees"]:
        for node, is_oblique in enumerate(tree["is_oblique_split"]):
            if not is_oblique:
                continue
            seen += 1
            f = tree["oblique_features"][2 * node: 2 * node + 2]
            w = tree["oblique_weights"][2 * node: 2 * node + 2]
            t = tree["oblique_thresholds"][node]
            for v in w + [t]:
                # Written as the shortest decimal of an f32.
                assert float(str(np.float32(v))) == v
            # Back in scaled-bin space (x = 2 bin / d - 1) the direction is a unit vector.
            scaled = [w[k] * max(len(edges[f[k]]) - 1, 1) / 2 for k in range(2)]
            assert np.hypot(*scaled) == pytest.approx(1.0, abs=1e-6)
    assert seen == oblique.split_op_counts()[3]
    assert_round_trip(oblique, x, tmp_path)


@pytest.mark.parametrize("policy", ["leafwise", "trunk1_balanced"])
def test_leafwise_trees_take_oblique_splits(policy, tmp_path):
    x, y = diagonal()
    m = model(grow_policy=policy, max_leaves=4, sparse_oblique_splits=True)
    m.fit(x, y, 5)
    assert m.split_op_counts()[3] > 0
    assert_round_trip(m, x, tmp_path)


def test_monotone_features_get_no_oblique_node():
    x, y = diagonal()
    m = model(max_depth=2, sparse_oblique_splits=True, monotone_constraints=[1, 0])
    m.fit(x, y, 5)
    assert m.split_op_counts()[3] == 0


# --- categorical pairs ---------------------------------------------------------

def xor_categories(n=4000, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 4, n)
    b = rng.integers(0, 4, n)
    noise = rng.normal(size=n)
    x = np.column_stack([a, b, noise]).astype(np.float64)
    return x, ((a < 2) != (b < 2)).astype(np.float64)


def cat_model(**kw):
    return model(cat_features=[True, True, False], jit_catpair_enabled=True, **kw)


def test_pair_stumps_fit_an_xor_that_plain_stumps_cannot(tmp_path):
    x, y = xor_categories()
    plain = model(cat_features=[True, True, False], max_depth=1)
    plain.fit(x, y, 10)
    pair = cat_model(max_depth=1)
    pair.fit(x, y, 10)
    assert pair.split_op_counts()[4] > 0
    assert plain.split_op_counts()[4] == 0
    assert mse(pair, x, y) < 0.5 * mse(plain, x, y)
    assert_round_trip(pair, x, tmp_path)


def test_pair_search_gates(tmp_path):
    x, y = xor_categories()
    few = cat_model(max_depth=1, jit_catpair_min_node_rows=len(x) + 1)
    few.fit(x, y, 3)
    assert few.split_op_counts()[4] == 0
    roots = cat_model(max_depth=3, jit_catpair_max_node_depth=0)
    roots.fit(x, y, 6)
    assert roots.split_op_counts()[4] > 0
    _, doc = saved(roots, tmp_path)
    for tree in doc["trees"]:
        pair_nodes = [i for i, f2 in enumerate(tree["cat_pair_feat2"]) if f2 != LEAF]
        assert all(i == 0 for i in pair_nodes), pair_nodes


def test_leafwise_trees_take_pair_splits(tmp_path):
    x, y = xor_categories()
    m = cat_model(grow_policy="leafwise", max_leaves=2)
    m.fit(x, y, 4)
    assert m.split_op_counts()[4] > 0
    assert_round_trip(m, x, tmp_path)


# --- lookahead -----------------------------------------------------------------

def xor_with_distractor(n=4000, seed=2):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 2, n)
    b = rng.integers(0, 2, n)
    y = (a != b).astype(np.float64)
    agree = rng.uniform(size=n) < 0.6
    d = np.where(agree, y, 1 - y)
    return np.column_stack([a, b, d]).astype(np.float64), y


def test_lookahead_roots_on_the_xor_and_lowers_the_loss(tmp_path):
    x, y = xor_with_distractor()
    greedy = model(max_depth=2)
    greedy.fit(x, y, 1)
    ahead = model(max_depth=2, lookahead_alpha=1.0)
    ahead.fit(x, y, 1)
    _, g = saved(greedy, tmp_path, "g.json")
    _, a = saved(ahead, tmp_path, "a.json")
    assert g["trees"][0]["split_features"][0] == 2
    assert a["trees"][0]["split_features"][0] in (0, 1)
    assert mse(ahead, x, y) < mse(greedy, x, y)
    assert_round_trip(ahead, x, tmp_path)


# --- the root interval audit ------------------------------------------------------

def test_a_band_becomes_a_root_interval_split(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, size=(3000, 3))
    y = (np.abs(x[:, 0]) < 0.3).astype(np.float64) + 0.1 * x[:, 1]
    m = model(max_depth=3, interval_splits=True)
    m.fit(x, y, 4)
    _, doc = saved(m, tmp_path)
    for tree in doc["trees"]:
        interval_nodes = [i for i, c in enumerate(tree["is_cat_split"]) if c]
        assert interval_nodes in ([], [0])  # only roots
    first = doc["trees"][0]
    assert first["is_cat_split"][0] and first["split_features"][0] == 0
    assert m.split_op_counts()[2] >= 1
    plain = model(max_depth=3)
    plain.fit(x, y, 4)
    assert mse(m, x, y) < mse(plain, x, y)
    assert_round_trip(m, x, tmp_path)


# --- honest arbitration --------------------------------------------------------------

def test_honest_arbitration_without_honest_changes_nothing():
    x, y = xor_with_distractor()
    a = model(max_depth=3, subsample_rate=0.8)
    a.fit(x, y, 5)
    b = model(max_depth=3, subsample_rate=0.8, honest_arbitration=True)
    b.fit(x, y, 5)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


def test_lookahead_scores_children_by_their_lookups_on_lookup_trees(tmp_path):
    x, y = xor_categories()
    base = dict(cat_features=[True, True, False], max_depth=3, cat_lookup_smooth=5.0)
    plain = model(**base)
    plain.fit(x, y, 3)
    ahead = model(lookahead_alpha=1.0, **base)
    ahead.fit(x, y, 3)
    assert np.isfinite(ahead.predict(x)).all()
    assert mse(ahead, x, y) <= mse(plain, x, y) * 1.05
    assert_round_trip(ahead, x, tmp_path)


def honest_on_noise(**kw):
    """Deep honest trees on a pure-noise target: many splits do not hold out."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=(4000, 3))
    y = rng.normal(size=4000)
    m = model(max_depth=6, honest=True, **kw)
    m.fit(x, y, 5)
    return m, x


def test_honest_arbitration_cuts_splits_without_held_out_gain(tmp_path):
    free, _ = honest_on_noise()
    cut, x = honest_on_noise(honest_arbitration=True)
    internal = lambda m: sum(i for _, i in m.tree_info())  # noqa: E731
    assert internal(cut) < 0.95 * internal(free)
    assert_round_trip(cut, x, tmp_path)
