"""The empirical-Bayes leaf scaling (leaf_eb) on every multiclass road.

The multiclass loops once took the prior from the stored trees: those carry
the round's share and the step clamp, a confused-pair round stores its tree
K times, zero copies included, and the leave-one-out training margins
ignored the scaling, running ahead of the model. With the confused-pair
trees the pair ended near the prior (1.45 against 0.78 and 0.92 alone on a
five-class set), with max_delta_step 3.4x the worse single. The prior now
takes each tree as fitted, as a single-output fit does, and the margins
follow the tree as stored. Each combination must beat the class prior and
stay within 1.3x the worse of its settings alone; from class margins 2 off
their level either way, within 1.3x the same fit started at the level."""
import functools

import numpy as np
import pytest
from sklearn.datasets import make_classification

import korvane

K = 4
ROUNDS = 60
EB = {"leaf_eb": True}

ROADS = {
    "per-class": {},
    "confused pairs": {"multiclass_pair_sequence": True},
    "multi-output": {"multi_output_tree": True},
    "ordered multi-output": {"multi_output_tree": True, "ordered_boost": True},
}
NEIGHBOURS = {
    "alone": {},
    "max_delta_step 0.5": {"max_delta_step": 0.5},
    "2 trees a round": {"n_trees_per_round": 2, "subsample_rate": 0.8},
}


@functools.lru_cache(maxsize=None)
def parts():
    x, y = make_classification(1000, 8, n_informative=5, n_redundant=1, n_classes=K, n_clusters_per_class=1,
                               flip_y=0.1, random_state=4)
    order = np.random.default_rng(0).permutation(len(y))
    return [(np.ascontiguousarray(x[p]), y[p].astype(np.float64)) for p in (order[:600], order[600:800], order[800:])]


def log_loss(z, y):
    z = np.asarray(z).reshape(len(y), K)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


def class_levels():
    (_, ytr), _, _ = parts()
    return np.log(np.bincount(ytr.astype(int), minlength=K) / len(ytr))


def prior_loss():
    _, _, (_, yte) = parts()
    return log_loss(np.tile(class_levels(), len(yte)), yte)


@functools.lru_cache(maxsize=None)
def fit_loss(settings, offsets=None):
    """Test log loss of a fit with `settings` (sorted (name, value) pairs)
    from the class levels moved by `offsets` (None: no init_score)."""
    (xtr, ytr), (xev, yev), (xte, yte) = parts()
    start = {} if offsets is None else {"init_score": class_levels() + np.asarray(offsets)}
    given = lambda n: {k: np.tile(v, n) for k, v in start.items()}
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, max_depth=4, seed=7, **dict(settings))
    ev = given(len(yev))
    m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev, **given(len(ytr)),
          **({"eval_init_score": ev["init_score"]} if ev else {}))
    return log_loss(m.predict(xte, **given(len(yte))), yte)


def key(*settings):
    merged = {}
    for s in settings:
        merged.update(s)
    return tuple(sorted(merged.items()))


@pytest.mark.parametrize("neighbour", list(NEIGHBOURS))
@pytest.mark.parametrize("road", list(ROADS))
def test_leaf_eb_on_a_multiclass_road_keeps_learning(road, neighbour):
    base = key(ROADS[road], NEIGHBOURS[neighbour])
    both = fit_loss(key(ROADS[road], NEIGHBOURS[neighbour], EB))
    worse = max(fit_loss(base), fit_loss(key(ROADS[road], EB)))
    assert both < prior_loss(), (both, prior_loss())
    assert both <= 1.3 * worse, (both, worse)


@pytest.mark.parametrize("offsets", [(2.0, -2.0, 2.0, -2.0), (-2.0, 2.0, -2.0, 2.0)], ids=["+-2", "-+2"])
@pytest.mark.parametrize("road", ["per-class", "confused pairs", "multi-output"])
def test_leaf_eb_from_off_the_class_levels(road, offsets):
    settings = key(ROADS[road], EB)
    far = fit_loss(settings, offsets)
    assert far < prior_loss(), (far, prior_loss())
    assert far <= 1.3 * fit_loss(settings, (0.0,) * K), (far, fit_loss(settings, (0.0,) * K))


@pytest.mark.parametrize("road", list(ROADS))
def test_eval_history_is_the_model_with_leaf_eb(road):
    # The evaluation margins take each tree as stored, after its scaling:
    # the ordered multi-output road added it before its finishing steps.
    (xtr, ytr), (xev, yev), _ = parts()
    for extra in (EB, {"leaf_sibling_smooth": 0.3}, {"newton_decrement_cap": 1.0}):
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, max_depth=4, seed=7, **ROADS[road], **extra)
        m.fit(xtr, ytr, 20, eval_x=xev, eval_y=yev)
        assert m.val_loss_history()[-1] == pytest.approx(log_loss(m.predict(xev), yev), rel=1e-9), extra
