"""Honest leaf refits in rounds with bagging weights: before the honest
refit the round's gradients are recomputed at the current scores, without
the round's shaping and without the bagging weights."""
import json
import os

import numpy as np
import pytest

import korvane
from test_fit_binned import run_python

# A stump on one binary feature that decides the target. With lambda 0 a
# pure leaf's Newton step -G/H does not depend on how many honest rows it
# holds nor on a row-wide weight, so the whole fit can be recomputed here.
STUMP = dict(num_bins=4, max_depth=1, learning_rate=1.0, lambda_reg=0.0, min_child_weight=0.0,
             honest=True, honest_fraction=0.5, bagging_temperature=1.0, n_trees_per_round=2)


def two_groups(task, n=400):
    x = (np.arange(n) % 2).astype(np.float64).reshape(-1, 1)
    y = np.where(x[:, 0] == 1, 5.0, -5.0) if task == "regression" else x[:, 0].copy()
    return x, y


def loss_derivatives(task, s, y):
    if task == "regression":
        return s - y, np.ones_like(s)
    p = 1.0 / (1.0 + np.exp(-s))
    return p - y, p * (1.0 - p)


@pytest.mark.parametrize("task, clip", [("regression", 1.0), ("binary", 0.1)])
def test_honest_leaves_are_newton_steps_of_fresh_unshaped_gradients(task, clip, tmp_path):
    x, y = two_groups(task)
    m = korvane.KorvaneModel(task=task, grad_clip=clip, **STUMP)
    m.fit(x, y, 1)
    assert m.n_trees() == 2
    path = tmp_path / "m.json"
    m.save_model(str(path))
    s = np.full(len(y), json.loads(path.read_text())["model"]["base_score"])
    # Each tree: the unclipped step at the scores the earlier tree left,
    # times the 1/2 of a two-tree round.
    for _ in range(2):
        g, h = loss_derivatives(task, s, y)
        s = s - 0.5 * g / h
    np.testing.assert_allclose(m.predict(x), s, rtol=1e-9, atol=1e-9)
    # The round's clipped first gradients would have given other leaves.
    g, h = loss_derivatives(task, np.zeros_like(y), y)
    assert np.abs(s).min() > 2 * np.abs(np.clip(g, -clip, clip) / h).max()


CASES = [
    dict(honest_fraction=0.3),
    dict(honest_fraction=0.0, subsample_rate=0.7, n_refine=1),  # the out-of-bag rows refit
    dict(grow_policy="leafwise", n_trees_per_round=3, grad_clip=0.5),
    dict(grow_policy="oblivious", subsample_rate=0.8, use_bootstrap=True),
    dict(task="binary", n_trees_per_round=2, honest_arbitration=True),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
    dict(task="poisson", leaf_median=True, dart_rate=0.2),
]


def data_for(task, n=600, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    if task == "binary":
        return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.3 * signal)).astype(np.float64)
    return x, signal + 0.3 * rng.normal(size=n)


@pytest.mark.parametrize("kw", CASES, ids=lambda kw: ",".join(kw))
def test_the_combination_trains_and_round_trips(kw, tmp_path):
    task = kw.get("task", "regression")
    x, y = data_for(task)
    w = np.where(np.arange(len(y)) % 5 == 0, 3.0, 1.0)
    settings = dict(num_bins=32, max_depth=3, seed=4, honest=True, bagging_temperature=1.0, **kw)
    m = korvane.KorvaneModel(**settings)
    m.fit(x, y, 8, sample_weight=w)
    p = m.predict(x)
    assert np.isfinite(p).all()
    base = korvane.KorvaneModel(**settings)
    base.fit(x, y, 0, sample_weight=w)
    if task == "regression":
        assert np.mean((p - y) ** 2) < 0.6 * np.mean((base.predict(x) - y) ** 2)
    else:
        assert np.corrcoef(p, y)[0, 1] > 0.5
    # The bagging weights change the trees.
    unbagged = korvane.KorvaneModel(**{**settings, "bagging_temperature": 0.0})
    unbagged.fit(x, y, 8, sample_weight=w)
    assert not np.array_equal(unbagged.predict(x), p)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    assert np.array_equal(korvane.KorvaneModel.load_model(str(path)).predict(x), p)


def test_multiclass_training_does_not_read_the_bagging_temperature():
    # Per-class and multi-output rounds weight no rows, so the combination
    # leaves a multiclass model as it is.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(500, 4))
    y = np.digitize(x[:, 0] - 0.5 * x[:, 1], [-0.7, 0.7]).astype(np.float64)
    for extra in (dict(), dict(multi_output_tree=True)):
        kw = dict(task="multiclass", num_bins=32, max_depth=3, seed=2, honest=True, **extra)
        bagged = korvane.KorvaneModel(bagging_temperature=1.0, **kw)
        bagged.fit(x, y, 4)
        plain = korvane.KorvaneModel(**kw)
        plain.fit(x, y, 4)
        assert bagged.n_trees() > 0
        assert np.array_equal(bagged.predict(x), plain.predict(x))


def test_one_cpu_and_all_give_the_same_model():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(6)
        x = rng.normal(size=(20000, 6))
        y = x[:, 0] - x[:, 1] * (x[:, 2] > 0) + 0.3 * rng.normal(size=20000)
        w = np.where(np.arange(20000) % 3 == 0, 2.0, 1.0)
        m = korvane.KorvaneModel(num_bins=64, max_depth=4, seed=9, honest=True, honest_fraction=0.3,
                                 bagging_temperature=0.7, n_trees_per_round=2, grad_clip=1.0)
        m.fit(x, y, 5, sample_weight=w)
        print(m.tree_info(), m.predict(x[:4000]).tobytes().hex())
    """
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert len(pinned) > 1000
    assert pinned == free
