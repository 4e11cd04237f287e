"""DART next to techniques that grow several trees a round.

A round of k trees counts each at 1 / k; DART's weights must count the
dropped trees the same way, or the new trees of such rounds come in k times
too light and the pair settles near the prior."""

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer

import korvane


@pytest.fixture(scope="module")
def cancer():
    d = load_breast_cancer()
    x, y = d.data.astype(float), d.target.astype(float)
    p = np.random.default_rng(0).permutation(len(y))
    x, y = x[p], y[p]
    n = len(y)
    return x[: int(0.6 * n)], y[: int(0.6 * n)], x[int(0.8 * n):], y[int(0.8 * n):]


def _log_loss(model, x, y):
    q = np.clip(1.0 / (1.0 + np.exp(-model.predict(x))), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))


def _fit(data, rounds, **kw):
    xtr, ytr, xte, yte = data
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, **kw)
    m.fit(xtr, ytr, rounds)
    return _log_loss(m, xte, yte), m


@pytest.mark.parametrize(
    "dart, other",
    [
        (dict(dart_rate=0.1), dict(cyclic_features=True)),
        (dict(dart_rate=0.5), dict(cyclic_features=True)),
        (dict(dart_rate=0.1), dict(n_trees_per_round=5)),
    ],
)
def test_pair_fits_about_as_well_as_its_worse_single(cancer, dart, other):
    rounds = 60
    ytr = cancer[1]
    prior = -np.mean(cancer[3] * np.log(ytr.mean()) + (1 - cancer[3]) * np.log(1 - ytr.mean()))
    worse = max(_fit(cancer, rounds, **dart)[0], _fit(cancer, rounds, **other)[0])
    pair, model = _fit(cancer, rounds, **dart, **other)
    assert pair <= 1.5 * worse, (pair, worse)
    assert pair <= 0.75 * prior, (pair, prior)
    # The drops did act: some trees lost weight.
    assert min(model.tree_weights()) < 0.5
