"""The post-fit setters: set_tree_weights, add_leaf_corrections and
set_soft_predict_bandwidth, and their effect through the model file."""
import math
import re

import numpy as np
import pytest

import korvane
from model_files import LEAF, saved, with_trees

N_TREES = 10
LR = 0.3


def fitted():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 3))
    y = x[:, 0] - 0.5 * x[:, 2] + 0.2 * rng.normal(size=300)
    m = korvane.KorvaneModel(num_bins=16, max_depth=3, learning_rate=LR)
    m.fit(x, y, N_TREES)
    return m, x


def reloaded(m, tmp_path):
    path = tmp_path / "reloaded.json"
    m.save_model(str(path))
    return korvane.KorvaneModel.load_model(str(path))


def assert_round_trip(m, x, tmp_path):
    again = reloaded(m, tmp_path)
    np.testing.assert_array_equal(again.predict(x), m.predict(x))
    assert again.tree_weights() == m.tree_weights()
    assert again.predict_truncated(x, 4) == m.predict_truncated(x, 4)


def leaves(m, tmp_path, tree):
    t = saved(m, tmp_path, "leaves.json")["model"]["trees"][tree]
    return [n for n, f in enumerate(t["split_features"]) if f == LEAF], t["values"]


# ---- set_tree_weights -------------------------------------------------------------


def test_weights_scale_each_tree_and_survive_the_file(tmp_path):
    m, x = fitted()
    before = m.predict(x)
    first_four = m.predict_truncated(x, 4)
    pruned, masked = m.predict_pruned(x, 0.0), m.predict_with_tree_mask(x, b"")
    weights = [1.0] * 4 + [0.0, -0.0] + [0.0] * 4
    m.set_tree_weights(weights)
    assert m.tree_weights() == weights
    np.testing.assert_allclose(m.predict(x), first_four, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(m.predict_checkpoints(x, [N_TREES]), first_four, rtol=1e-14, atol=1e-14)
    # The pruned and masked roads ignore the weights.
    assert m.predict_pruned(x, 0.0) == pruned and m.predict_with_tree_mask(x, b"") == masked
    assert_round_trip(m, x, tmp_path)
    # Twice the weight of one tree adds its values once more.
    m.set_tree_weights([1.0] * (N_TREES - 1) + [2.0])
    last = with_trees(m, [N_TREES - 1], tmp_path)
    last.set_tree_weights([])
    base = saved(m, tmp_path)["model"]["base_score"]
    np.testing.assert_allclose(m.predict(x) - before, last.predict(x) - base, rtol=1e-12, atol=1e-12)
    # Empty clears: every tree back to weight 1.0.
    m.set_tree_weights([])
    assert m.tree_weights() == []
    np.testing.assert_array_equal(m.predict(x), before)
    assert_round_trip(m, x, tmp_path)


@pytest.mark.parametrize("weights, exc, message", [
    ([1.0] * 9, ValueError, r"^tree weight length \(9\) must equal number of trees \(10\)$"),
    ([1.0] * 11, ValueError, r"^tree weight length \(11\) must equal number of trees \(10\)$"),
    ([1.0] * 9 + [math.nan], ValueError, r"^tree weights must be finite and non-negative$"),
    ([math.inf] + [1.0] * 9, ValueError, r"^tree weights must be finite and non-negative$"),
    ([1.0] * 9 + [-1e-9], ValueError, r"^tree weights must be finite and non-negative$"),
    ("1" * 10, TypeError, r"^argument 'weights': a str cannot be converted into a list$"),
    (3.0, TypeError, r"^argument 'weights': "),
    ([1.0] * 9 + ["a"], TypeError, r"^argument 'weights': "),
])
def test_refused_weights_keep_the_old_ones(weights, exc, message):
    m, _ = fitted()
    m.set_tree_weights([0.5] * N_TREES)
    with pytest.raises(exc, match=message):
        m.set_tree_weights(weights)
    assert m.tree_weights() == [0.5] * N_TREES


def fitted_task(task):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 3))
    s = x[:, 0] - 0.5 * x[:, 2] + 0.2 * rng.normal(size=300)
    y = {"regression": s, "binary": (s > 0).astype(np.float64),
         "multiclass": np.digitize(s, [-0.5, 0.5]).astype(np.float64)}[task]
    m = korvane.KorvaneModel(task=task, num_bins=16, max_depth=3, learning_rate=LR)
    m.fit(x, y, N_TREES)
    return m, x


OVERFLOW = (r"^tree weights must keep (every tree's output finite; tree \d+ \(weight 1e\+308\) times the learning "
            r"rate 0\.3 and its largest leaf [0-9.e+-]+ overflows|the model's outputs finite; the bound on its "
            r"margins overflows at tree \d+ \(weight 1e\+308\))$")


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_weights_that_overflow_the_outputs_are_refused_by_tree(task):
    # [1e308] * n once passed (finite, non-negative) and predict returned
    # inf (binary, multiclass) or about 1e307 (regression).
    m, x = fitted_task(task)
    n = m.n_trees()
    m.set_tree_weights([0.5] * n)
    before = m.predict(x)
    with pytest.raises(ValueError, match=OVERFLOW):
        m.set_tree_weights([1e308] * n)
    assert m.tree_weights() == [0.5] * n
    np.testing.assert_array_equal(m.predict(x), before)
    # The largest weights of this form that are taken keep every output
    # finite, truncated ones included.
    for exponent in range(308, 0, -1):
        try:
            m.set_tree_weights([10.0 ** exponent] * n)
        except ValueError as e:
            assert re.match(OVERFLOW.replace(r"1e\+308", "[0-9.e+]+"), str(e)), str(e)
            continue
        break
    assert exponent > 250
    assert np.all(np.isfinite(m.predict(x)))
    assert all(np.all(np.isfinite(m.predict_truncated(x, t))) for t in range(n + 1))


def test_untrained_model_takes_only_empty_weights():
    m = korvane.KorvaneModel()
    assert m.set_tree_weights([]) is None
    with pytest.raises(ValueError, match=r"^tree weight length \(1\) must equal number of trees \(0\)$"):
        m.set_tree_weights([1.0])


# ---- add_leaf_corrections -----------------------------------------------------------

NON_FINITE_CORRECTION = r"^leaf corrections must be finite and keep the leaf value finite$"


def test_corrections_add_up_on_a_leaf_and_survive_the_file(tmp_path):
    m, x = fitted()
    ids = np.array(m.leaf_indices(x)).reshape(len(x), N_TREES)
    leaf_ids, values = leaves(m, tmp_path, 2)
    leaf = leaf_ids[0]
    before = m.predict(x)
    assert m.add_leaf_corrections([2, 2], [leaf, leaf], [0.5, 0.25]) is None
    assert leaves(m, tmp_path, 2)[1][leaf] == values[leaf] + 0.5 + 0.25
    hit = ids[:, 2] == leaf
    assert hit.any() and not hit.all()
    np.testing.assert_allclose(m.predict(x), before + LR * 0.75 * hit, rtol=1e-12, atol=1e-12)
    assert_round_trip(m, x, tmp_path)
    # Empty lists change nothing.
    m.add_leaf_corrections([], [], [])
    assert saved(m, tmp_path, "a.json")["model"]["trees"] == saved(reloaded(m, tmp_path), tmp_path,
                                                                   "b.json")["model"]["trees"]


@pytest.mark.parametrize("second, exc, message", [
    ((N_TREES, "leaf", 1.0), ValueError, rf"^tree_idx {N_TREES} out of range \({N_TREES} trees\)$"),
    ((2**32 - 1, "leaf", 1.0), ValueError, rf"^tree_idx 4294967295 out of range \({N_TREES} trees\)$"),
    ((1, 10**6, 1.0), ValueError, r"^node_idx 1000000 out of range for tree 1$"),
    ((1, 0, 1.0), ValueError, r"^node 0 of tree 1 is not a leaf$"),
    ((2**32, "leaf", 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
    ((-1, "leaf", 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
    ((1, 2**32, 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
    ((1, "leaf", "d"), TypeError, r"^argument 'delta': "),
    ((1, "leaf", math.nan), ValueError, NON_FINITE_CORRECTION),
    ((1.0, "leaf", 1.0), TypeError, r"^argument 'tree_idx': "),
])
def test_a_failing_entry_keeps_the_ones_before_it(second, exc, message, tmp_path):
    m, _ = fitted()
    leaf_ids, values = leaves(m, tmp_path, 1)
    t, n, d = second
    n = leaf_ids[0] if n == "leaf" else n
    with pytest.raises(exc, match=message):
        m.add_leaf_corrections([1, t], [leaf_ids[0], n], [2.0, d])
    # A conversion failure applies nothing; a range failure keeps entry 0.
    applied = 2.0 if exc is ValueError else 0.0
    assert leaves(m, tmp_path, 1)[1][leaf_ids[0]] == values[leaf_ids[0]] + applied


@pytest.mark.parametrize("args, exc, message", [
    (([0], [1, 2], [0.0]), ValueError, r"^tree_idx, node_idx and delta must have equal lengths$"),
    (([], [], [0.0]), ValueError, r"^tree_idx, node_idx and delta must have equal lengths$"),
    (("0", [0], [0.0]), TypeError, r"^argument 'tree_idx': a str cannot be converted into a list$"),
    (([0], 0, [0.0]), TypeError, r"^argument 'node_idx': "),
    (([0], [0], "0"), TypeError, r"^argument 'delta': a str cannot be converted into a list$"),
])
def test_correction_arguments_are_checked_before_any_entry(args, exc, message, tmp_path):
    m, _ = fitted()
    trees = saved(m, tmp_path)["model"]["trees"]
    with pytest.raises(exc, match=message):
        m.add_leaf_corrections(*args)
    assert saved(m, tmp_path, "after.json")["model"]["trees"] == trees


@pytest.mark.parametrize("deltas", [[math.nan], [math.inf], [-math.inf], [1e308, 1e308], [-1e308, -1e308]])
def test_a_non_finite_correction_is_refused_after_the_entries_before_it(deltas, tmp_path):
    # A NaN or infinite leaf would predict NaN or inf on every row reaching
    # it, and no model file could hold it.
    m, x = fitted()
    leaf_ids, values = leaves(m, tmp_path, 0)
    leaf = leaf_ids[0]
    with pytest.raises(ValueError, match=NON_FINITE_CORRECTION):
        m.add_leaf_corrections([0] * len(deltas), [leaf] * len(deltas), deltas)
    # The entries before the refused one stay applied.
    assert leaves(m, tmp_path, 0)[1][leaf] == values[leaf] + sum(deltas[:-1])
    assert np.isfinite(m.predict(x)).all()
    assert_round_trip(m, x, tmp_path)


# ---- set_soft_predict_bandwidth ------------------------------------------------------


@pytest.mark.parametrize("bw, stored", [(-1, 0.0), (0.0, 0.0), (0.5, 0.5), (10, 10.0), (25.0, 10.0),
                                        (math.inf, 10.0), (math.nan, None)])
def test_bandwidth_is_clamped_and_nan_routes_hard(bw, stored, tmp_path):
    m, x = fitted()
    hard = m.predict(x)
    assert m.set_soft_predict_bandwidth(bw) is None
    kept = saved(m, tmp_path)["model"]["soft_predict_bandwidth"]
    assert kept == stored  # the file writes NaN as null
    again = reloaded(m, tmp_path)
    if not stored:
        np.testing.assert_array_equal(m.predict(x), hard)
    else:
        assert np.abs(m.predict(x) - hard).max() > 1e-6
    np.testing.assert_array_equal(again.predict(x), m.predict(x))
    # Only predict routes softly.
    np.testing.assert_array_equal(m.predict_truncated(x, N_TREES), hard)


@pytest.mark.parametrize("bw", ["0.5", None, [1.0]])
def test_bandwidth_must_be_a_float(bw):
    m, _ = fitted()
    with pytest.raises(TypeError, match=r"^argument 'bw': "):
        m.set_soft_predict_bandwidth(bw)
