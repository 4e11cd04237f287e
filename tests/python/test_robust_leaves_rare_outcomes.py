"""Robust leaf refits on losses whose per-row steps are two-moded or skewed
("binary", "poisson"): a leaf whose rarer outcome calls for the move makes
it. Held at 0 there, a rare class or rare counts started from margins far
below their level never came back up."""
import numpy as np
import pytest

import korvane

ROBUST = [dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(leaf_median_blend=0.5),
          dict(leaf_mad_clip=3.0), dict(leaf_adaptive_blend_kappa=1.0)]


def ids(kw):
    return "-".join(f"{k}={v}" for k, v in kw.items())


def rare_binary():
    # About 8% positives, a strong signal.
    rng = np.random.default_rng(12)
    x = rng.normal(size=(1500, 4))
    y = (rng.random(1500) < 1 / (1 + np.exp(-(-3.5 + 2.0 * x[:, 0])))).astype(float)
    return "binary", x, y


def rare_counts():
    # Mean count about 0.2: most rows count 0.
    rng = np.random.default_rng(13)
    x = rng.normal(size=(1500, 4))
    return "poisson", x, rng.poisson(np.exp(0.8 * x[:, 0] - 2.0)).astype(float)


def loss(task, y, z):
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, z) - y * z))
    return float(np.mean(np.exp(z) - y * z))  # Poisson, up to a constant in y


def fit_far_below(task, x, y, kw):
    level = np.log(y[:1000].mean()) if task == "poisson" else np.log(y[:1000].mean() / (1 - y[:1000].mean()))
    start = level - 2.0
    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, **kw)
    m.fit(x[:1000], y[:1000], 60, init_score=np.full(1000, start))
    pred = np.asarray(m.predict(x[1000:], init_score=np.full(500, start)))
    z = np.log(pred) if task == "poisson" else pred
    return loss(task, y[1000:], z), loss(task, y[1000:], np.full(500, level))


@pytest.mark.parametrize("data", [rare_binary, rare_counts], ids=["binary", "poisson"])
@pytest.mark.parametrize("kw", ROBUST, ids=ids)
def test_robust_leaves_reach_a_rare_outcome_from_far_below(kw, data):
    task, x, y = data()
    got, level = fit_far_below(task, x, y, kw)
    plain, _ = fit_far_below(task, x, y, {})
    assert got < level, (got, level)
    assert got < plain + 0.25 * (level - plain), (got, plain, level)
