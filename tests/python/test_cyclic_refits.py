"""Refits of models whose rounds hold several trees (cyclic features, or
n_trees_per_round): each tree of a round of k carries 1/k of the round's
step, and the refits (n_refine, n_leaf_splits, leaf_correction and the
refine_every sweep) must keep that share. Refit as whole steps, the trees
multiplied the model's step by k, and the weak-split pruning after
n_refine (which read the values as whole Newton steps) collapsed splits
by the thousand: models worse than the mean."""
import numpy as np
import pytest

import korvane

TASKS = ["regression", "binary", "poisson"]
REFITS = {
    "n_refine 2": dict(n_refine=2),
    "n_leaf_splits 2": dict(n_leaf_splits=2),
    "leaf_correction 1": dict(leaf_correction=1),
    "n_refine 1 + refine_every 25": dict(n_refine=1, refine_every=25),
}
VARIANTS = {
    "cyclic": dict(cyclic_features=True),
    "cyclic adaptive + reuse": dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True),
    "cyclic max 3": dict(cyclic_features=True, cyclic_max_features_per_round=3),
    "4 trees per round": dict(n_trees_per_round=4),
}


def problem(task, n=1000, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    f = 0.8 * x[:, 0] + 0.5 * np.sin(2 * x[:, 1]) + 0.3 * x[:, 2] * x[:, 3]
    if task == "regression":
        y = 10 * f + 12 * rng.normal(size=n)
    elif task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    else:
        y = rng.poisson(np.exp(0.6 * f + 0.5)).astype(float)
    k = n * 3 // 5
    return x[:k], y[:k], x[k:], y[k:]


def loss(task, y, pred):
    """Held-out loss of predict's output (the margin for "binary", the mean
    for "poisson"): squared error, log loss, Poisson deviance."""
    if task == "regression":
        return float(np.mean((y - pred) ** 2))
    if task == "binary":
        q = np.clip(1 / (1 + np.exp(-pred)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))
    mu = np.maximum(pred, 1e-300)
    safe = np.where(y > 0, y, 1.0)
    return float(np.mean(2 * (np.where(y > 0, y * np.log(safe / mu), 0.0) - (y - mu))))


def constant_prediction(task, y):
    m = float(np.mean(y))
    return np.log(m / (1 - m)) if task == "binary" else m


def fitted(task, xtr, ytr, **settings):
    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, **settings)
    m.fit(xtr, ytr, 30)
    return m


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("task", TASKS)
def test_refits_of_multi_tree_rounds_beat_the_mean_and_stay_near_the_rounds_alone(task, variant):
    xtr, ytr, xte, yte = problem(task)
    mean = loss(task, yte, np.full(len(yte), constant_prediction(task, ytr)))
    alone = loss(task, yte, fitted(task, xtr, ytr, **VARIANTS[variant]).predict(xte))
    assert alone < mean
    rows = {}
    for label, refit in REFITS.items():
        rows[label] = loss(task, yte, fitted(task, xtr, ytr, **VARIANTS[variant], **refit).predict(xte))
    bad = {k: v for k, v in rows.items() if not (v < mean and v <= 1.25 * alone)}
    assert not bad, (bad, alone, mean)
