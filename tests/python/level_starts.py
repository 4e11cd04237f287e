"""Shared by the tests of fits started from margins off the labels' level:
a small problem per single-output task, the margin at its level, two starts
off it, and what a fit from a start predicts on average and loses."""
import numpy as np

import korvane

N = 600


def level_data(task, n=N):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 3))
    s = 1.5 * x[:, 0] - x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
    if task == "regression":
        return x, 20 + s + 0.5 * rng.normal(size=n)
    if task == "binary":  # about one row in seven positive
        return x, (s + rng.normal(size=n) > 2.0).astype(np.float64)
    return x, rng.poisson(np.exp(0.4 * s + 1.0)).astype(np.float64)


def level_margin(task, y):
    if task == "regression":
        return y.mean()
    if task == "binary":
        return np.log(y.mean() / (1 - y.mean()))
    return np.log(y.mean())


def off_level_margins(task, y):
    """Two starts off the level, one on each side: regression from 0 and
    past the labels, the others 2 either side on the margin scale."""
    if task == "regression":
        return (0.0, 40.0)
    return (level_margin(task, y) - 2.0, level_margin(task, y) + 2.0)


def mean_prediction(task, out):
    """The value, the mean, or the probability (predict gives the margin)."""
    out = np.asarray(out)
    return float((1 / (1 + np.exp(-out))).mean() if task == "binary" else out.mean())


def loss(task, y, out):
    out = np.asarray(out)
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-out)), 1e-12, 1 - 1e-12)
        return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
    if task == "poisson":
        ratio = np.where(y > 0, y, 1.0) / out
        return 2 * np.mean(np.where(y > 0, y * np.log(ratio), 0.0) - (y - out))
    return np.mean((y - out) ** 2)


def fit_from(task, x, y, start, rounds=80, learning_rate=0.1, **kw):
    """Mean prediction and loss of a fit started at `start` (None: no init_score)."""
    m = korvane.KorvaneModel(task=task, max_depth=3, learning_rate=learning_rate, seed=1, num_bins=32, **kw)
    given = {} if start is None else {"init_score": np.full(len(y), start)}
    m.fit(x, y, rounds, **given)
    out = m.predict(x, **given)
    return mean_prediction(task, out), loss(task, y, out)


def assert_the_start_keeps_its_level(task, m_at, m_off, at, off, x_eval, spread, tmp_path):
    """A fit from `off` saves and loads with identical predictions, records
    the validation losses of the fit from `at`, and predicts the evaluation
    rows at its level (within 5 % of `spread`)."""
    n = len(x_eval)
    given = {"init_score": np.full(n, off)}
    path = tmp_path / "off.json"
    m_off.save_model(str(path))
    loaded = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_allclose(loaded.predict(x_eval, **given), m_off.predict(x_eval, **given))
    np.testing.assert_allclose(m_off.val_loss_history(), m_at.val_loss_history(), rtol=0.05)
    assert abs(mean_prediction(task, m_off.predict(x_eval, **given))
               - mean_prediction(task, m_at.predict(x_eval, init_score=np.full(n, at)))) <= 0.05 * spread
