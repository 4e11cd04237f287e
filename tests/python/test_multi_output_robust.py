"""Robust leaf refits (trimmed mean, median, clipped Newton) on the class
trees of multi-output multiclass models: they must stay near the plain
multi-output model and never make the training loss climb, whatever the
grower, the trees per round and the negative-correlation weight, and from
a start off the classes' level as well."""
import functools

import numpy as np
import pytest

import korvane

K = 4
ROUNDS = 50
BASE = dict(task="multiclass", learning_rate=0.2, max_depth=4, seed=3, multi_output_tree=True)
ROBUST = {
    "trim 0.1": dict(leaf_trim_pct=0.1),
    "trim 0.3": dict(leaf_trim_pct=0.3),
    "median": dict(leaf_median=True),
    "mad clip 2": dict(leaf_mad_clip=2.0),
}
ROUND_SHAPES = {
    "one tree": dict(),
    "two trees": dict(n_trees_per_round=2),
    "three trees, ncl": dict(n_trees_per_round=3, ncl_lambda=0.5),
}


@functools.lru_cache(maxsize=None)
def four_classes():
    """Classes ordered along f with noisy borders, so leaves mix classes."""
    rng = np.random.default_rng(11)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    score = np.stack([f * (c - 1.5) for c in range(K)], axis=1) + 0.5 * rng.normal(size=(2000, K))
    y = score.argmax(axis=1).astype(np.float64)
    return x[:1400], y[:1400], x[1400:], y[1400:]


def log_loss(y, margins):
    m = np.asarray(margins).reshape(-1, K)
    m = m - m.max(axis=1, keepdims=True)
    logp = m - np.log(np.exp(m).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


@functools.lru_cache(maxsize=None)
def fitted(policy, shape, robust, offsets=None):
    """Test log loss and the per-round training loss (an evaluation set
    equal to the training set) of one fit."""
    xtr, ytr, xte, yte = four_classes()
    kw = dict(BASE, grow_policy=policy, **ROUND_SHAPES[shape], **(ROBUST[robust] if robust else {}))
    m = korvane.KorvaneModel(**kw)
    if offsets is None:
        m.fit(xtr, ytr, ROUNDS, eval_x=xtr, eval_y=ytr)
        return log_loss(yte, m.predict(xte)), np.asarray(m.val_loss_history())
    start = np.tile(np.asarray(offsets, dtype=np.float64), len(ytr))
    m.fit(xtr, ytr, ROUNDS, eval_x=xtr, eval_y=ytr, init_score=start, eval_init_score=start)
    test = log_loss(yte, m.predict(xte, init_score=np.tile(np.asarray(offsets, dtype=np.float64), len(yte))))
    return test, np.asarray(m.val_loss_history())


def assert_no_climb(history, name):
    # The loss may wobble by a hair; a climb of the kind a robust refit once
    # caused (0.65 after 10 rounds, 1.87 after 50) is far past this.
    best = np.minimum.accumulate(history)
    assert np.all(history <= best + 0.01), (name, history.round(3).tolist())


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
@pytest.mark.parametrize("shape", list(ROUND_SHAPES))
@pytest.mark.parametrize("robust", list(ROBUST))
def test_robust_class_leaves_stay_near_the_plain_multi_output_model(policy, shape, robust):
    plain, plain_history = fitted(policy, shape, None)
    test, history = fitted(policy, shape, robust)
    name = f"{policy}, {shape}, {robust}"
    assert plain < 0.6 * 1.187, name  # the plain model learns (prior 1.187)
    assert test < 1.3 * plain, (name, test, plain)
    assert_no_climb(plain_history, name + " (plain)")
    assert_no_climb(history, name)


# A start off the classes' level: the fit must still learn from it as the
# plain fit from the same start does.
@pytest.mark.parametrize("robust", list(ROBUST))
def test_robust_class_leaves_learn_from_a_start_off_the_level(robust):
    offsets = (2.0, -2.0, 0.0, 1.0)
    plain, _ = fitted("depthwise", "one tree", None, offsets)
    test, history = fitted("depthwise", "one tree", robust, offsets)
    assert test < 1.3 * plain, (robust, test, plain)
    assert history[-1] < 0.75 * history[0], (robust, history.round(3).tolist())
    assert_no_climb(history, robust + " from offsets")
