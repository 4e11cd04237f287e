"""The empirical-Bayes leaf scaling (leaf_eb) with the settings that shrink,
split or clamp a round's trees, and from a start far off the labels' level.

Its prior once came from the stored trees: those carry the round's 1/k
share, the step clamp and the scaling itself, and a leaf lookup's cells
never entered it, so the factor ran toward zero and the fit stalled near the
class prior; a far start's first trees, all one shift, looked like no spread
at all. Each combination must stay better than the prior and within 2x the
worse of its two single settings; a far start within 1.5x the fit started at
the level."""
import math

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer

import korvane

ROUNDS = 60
EB = {"leaf_eb": True}
EB_SLOW = {"leaf_eb": True, "leaf_eb_min_trees": 20, "leaf_eb_scale": 2.0}


def split(x, y):
    order = np.random.default_rng(0).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    return [(np.ascontiguousarray(x[p]), y[p].astype(np.float64)) for p in (order[:a], order[a:b], order[b:])]


def with_codes(parts):
    """Two integer code columns: octiles of the two features that follow the
    label best, edges from the training part."""
    xtr, ytr = parts[0]
    corr = np.nan_to_num([abs(np.corrcoef(xtr[:, f], ytr)[0, 1]) for f in range(xtr.shape[1])])
    best = np.argsort(corr)[::-1][:2]
    edges = [np.quantile(xtr[:, f], np.linspace(0, 1, 9)[1:-1]) for f in best]
    return [(np.column_stack([x] + [np.searchsorted(e, x[:, f], side="right").astype(np.float64)
                                    for f, e in zip(best, edges)]), y) for x, y in parts]


_CANCER = {}


def cancer(codes):
    if codes not in _CANCER:
        x, y = load_breast_cancer(return_X_y=True)
        parts = split(x.astype(np.float64), y)
        _CANCER[codes] = with_codes(parts) if codes else parts
    return _CANCER[codes]


def binary_logloss(y, margin):
    return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -margin, margin))))


def cancer_loss(settings, codes=False):
    (xtr, ytr), (xev, yev), (xte, yte) = cancer(codes)
    kw = dict(task="binary", learning_rate=0.1, seed=7, **settings)
    if codes:
        kw["cat_features"] = [False] * (xtr.shape[1] - 2) + [True, True]
    m = korvane.KorvaneModel(**kw)
    m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev)
    return binary_logloss(yte, np.asarray(m.predict(xte)))


def cancer_prior_loss():
    (_, ytr), _, (_, yte) = cancer(False)
    p = ytr.mean()
    return binary_logloss(yte, np.full(len(yte), math.log(p / (1 - p))))


# (label, the neighbour's settings, whether it needs the code columns)
NEIGHBOURS = [
    ("n_trees_per_round 4", {"n_trees_per_round": 4}, False),
    ("hetero_trees 3 per round", {"hetero_trees": True, "n_trees_per_round": 3}, False),
    ("ncl_lambda 4 trees", {"ncl_lambda": 0.5, "n_trees_per_round": 4}, False),
    ("max_delta_step 0.5", {"max_delta_step": 0.5}, False),
    ("cyclic_features", {"cyclic_features": True}, False),
    ("cyclic max 3 per round", {"cyclic_features": True, "cyclic_max_features_per_round": 3}, False),
    ("cat_lookup_smooth 10", {"cat_lookup_smooth": 10.0}, True),
]


@pytest.mark.parametrize("eb", [EB, EB_SLOW], ids=["leaf_eb", "min 20 scale 2"])
@pytest.mark.parametrize("label,settings,codes", NEIGHBOURS, ids=[n[0] for n in NEIGHBOURS])
def test_leaf_eb_with_a_neighbour_keeps_learning(eb, label, settings, codes):
    both = cancer_loss({**settings, **eb}, codes)
    worse = max(cancer_loss(settings, codes), cancer_loss(eb, codes))
    assert both < cancer_prior_loss(), label
    assert both <= 2.0 * worse, (label, both, worse)


def counts():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1500, 6))
    y = rng.poisson(np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] + 0.7))
    return split(x, y)


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-12)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


@pytest.mark.parametrize("eb", [EB, EB_SLOW], ids=["leaf_eb", "min 20 scale 2"])
def test_leaf_eb_from_a_far_start_closes_the_gap(eb):
    (xtr, ytr), (xev, yev), (xte, yte) = counts()
    level = math.log(ytr.mean())

    def deviance(start):
        m = korvane.KorvaneModel(task="poisson", learning_rate=0.1, seed=7, **eb)
        m.fit(xtr, ytr, 300, eval_x=xev, eval_y=yev, init_score=np.full(len(ytr), start),
              eval_init_score=np.full(len(yev), start))
        return poisson_deviance(yte, np.asarray(m.predict(xte, init_score=np.full(len(yte), start))))

    at_level = deviance(level)
    mean = poisson_deviance(yte, np.full(len(yte), ytr.mean()))
    for offset in (2.0, -2.0):
        far = deviance(level + offset)
        assert far < mean, offset
        assert far <= 1.5 * at_level, (offset, far, at_level)
