"""Leaf experts under the refits and step caps: each must act on what an
expert leaf outputs (its value plus its terms), not on its value alone."""

import numpy as np
import pytest
from sklearn.datasets import make_regression

import korvane

EXPERTS = dict(adaptive_leaf_experts=True)
SETTINGS = [
    dict(n_refine=1),
    dict(n_refine=2),
    dict(n_leaf_splits=1),
    dict(refine_every=5, n_refine=1),
    dict(refine_every=50, n_refine=1),
    dict(max_delta_step=0.5),
    dict(newton_decrement_cap=0.5),
]


def _poisson_deviance(p, y):
    safe = np.where(y > 0, y, 1.0)
    return float(np.mean(2.0 * (np.where(y > 0, y * np.log(safe / p), 0.0) - (y - p))))


@pytest.fixture(scope="module")
def sets():
    x, y = make_regression(n_samples=1500, n_features=8, n_informative=5, noise=10.0, random_state=2)
    order = np.random.default_rng(0).permutation(1500)
    counts = np.random.default_rng(3).poisson(np.exp(1 + 0.6 * x[:, 0] + 0.4 * x[:, 1] - 0.4 * x[:, 2]))
    return {
        "regression": (x, y + 50.0, order),
        "poisson": (x, counts.astype(float), order),
    }


def _loss(task, data, settings):
    x, y, o = data
    tr, ev, te = o[:900], o[900:1200], o[1200:]
    m = korvane.KorvaneModel(task=task, seed=7, **settings)
    m.fit(x[tr], y[tr], 100, eval_x=x[ev], eval_y=y[ev])
    p = m.predict(x[te])
    if task == "poisson":
        return _poisson_deviance(p, y[te]), _poisson_deviance(np.full(len(te), y[tr].mean()), y[te])
    return float(np.sqrt(np.mean((p - y[te]) ** 2))), float(np.sqrt(np.mean((y[tr].mean() - y[te]) ** 2)))


def _cases():
    for task in ("regression", "poisson"):
        for s in SETTINGS:
            yield pytest.param(task, s, id=task + "-" + "-".join(f"{k}{v}" for k, v in s.items()))


@pytest.mark.parametrize("task, settings", list(_cases()))
def test_experts_with_refit_or_cap(sets, task, settings):
    both, mean = _loss(task, sets[task], {**settings, **EXPERTS})
    alone, _ = _loss(task, sets[task], settings)
    experts, _ = _loss(task, sets[task], EXPERTS)
    assert both < mean
    assert both <= 1.5 * max(alone, experts), (both, alone, experts)


def test_cap_bounds_expert_leaf_outputs(sets):
    # max_delta_step bounds what a tree adds to any row, its terms included:
    # the sixth tree moves no row further than the cap times the rate.
    x, y, o = sets["regression"]
    cap, lr = 0.5, 0.1
    preds = []
    for rounds in (5, 6):
        m = korvane.KorvaneModel(seed=7, learning_rate=lr, max_delta_step=cap, **EXPERTS)
        m.fit(x[o[:900]], y[o[:900]], rounds)
        preds.append(m.predict(x))
    assert np.abs(preds[1] - preds[0]).max() <= cap * lr * (1 + 1e-9)
