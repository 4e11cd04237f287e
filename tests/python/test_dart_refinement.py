"""DART combined with refinement (n_refine, n_leaf_splits and the
refine_every sweep): refinement must take each tree out and put it back at
the scale DART gave it, so that the scores it fits are the model's own."""
import numpy as np
import pytest

import korvane

TASKS = ["regression", "binary", "poisson"]
REFINEMENTS = [dict(n_refine=2), dict(n_leaf_splits=1), dict(refine_every=3), dict(refine_every=1)]


def problem(task, n=1000, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    f = 0.8 * x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    if task == "regression":
        y = f + 0.5 * rng.normal(size=n)
    elif task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    else:
        y = rng.poisson(np.exp(0.6 * f + 0.5)).astype(float)
    k = n * 3 // 5
    return x[:k], y[:k], x[k:], y[k:]


def loss(task, y, margin):
    """Test loss of predict's output: squared error, log loss, Poisson deviance."""
    if task == "regression":
        return float(np.mean((y - margin) ** 2))
    if task == "binary":
        q = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))
    mu = np.maximum(margin, 1e-300)  # predict returns the mean for "poisson"
    safe = np.where(y > 0, y, 1.0)
    return float(np.mean(2 * (np.where(y > 0, y * np.log(safe / mu), 0.0) - (y - mu))))


def constant_prediction(task, y):
    m = float(np.mean(y))
    return np.log(m / (1 - m)) if task == "binary" else m


def dart_fit(task, xtr, ytr, rounds, **settings):
    m = korvane.KorvaneModel(task=task, learning_rate=0.2, max_depth=3, seed=3, dart_rate=0.3, **settings)
    m.fit(xtr, ytr, rounds)
    return m


@pytest.mark.parametrize("task", TASKS)
def test_refinement_of_a_dart_model_beats_the_mean_and_stays_near_dart_alone(task):
    xtr, ytr, xte, yte = problem(task)
    mean = loss(task, yte, np.full(len(yte), constant_prediction(task, ytr)))
    dart = loss(task, yte, dart_fit(task, xtr, ytr, 60).predict(xte))
    assert dart < mean
    for settings in REFINEMENTS:
        got = loss(task, yte, dart_fit(task, xtr, ytr, 60, **settings).predict(xte))
        assert got <= mean, (settings, got, mean)
        assert got <= 1.5 * dart, (settings, got, dart)


@pytest.mark.parametrize("task", TASKS)
def test_sweep_keeps_the_evaluation_scores_of_a_dart_model(task):
    # 31 rounds with a sweep every third: the last round has none, so its
    # recorded validation loss is that of the finished model.
    xtr, ytr, xte, yte = problem(task, n=600)
    m = korvane.KorvaneModel(task=task, learning_rate=0.2, max_depth=3, seed=3, dart_rate=0.3, refine_every=3)
    m.fit(xtr, ytr, 31, eval_x=xte, eval_y=yte)
    assert m.n_trees() == 31
    assert m.val_loss_history()[-1] == pytest.approx(loss(task, yte, np.asarray(m.predict(xte))), rel=1e-9)


def test_refinement_keeps_dart_weights_and_fits_at_them(tmp_path):
    # Refinement rewrites leaves, not the weights DART gave the trees; a
    # model refit at its weights predicts the training labels' level.
    xtr, ytr, _, _ = problem("regression")
    plain = dart_fit("regression", xtr, ytr, 40)
    refined = dart_fit("regression", xtr, ytr, 40, n_refine=1)
    assert refined.tree_weights() == plain.tree_weights()
    assert min(plain.tree_weights()) < 0.5
    fitted = np.asarray(refined.predict(xtr))
    assert abs(np.mean(fitted) - np.mean(ytr)) < 0.05 * np.std(ytr)
    # A DART fit whose rounds give back what their drops take is close to
    # its target already: refit at the weights, it keeps that fit (a tree
    # refit at a scale other than its weight would move it far off).
    assert np.mean((ytr - fitted) ** 2) <= 1.02 * np.mean((ytr - np.asarray(plain.predict(xtr))) ** 2)
