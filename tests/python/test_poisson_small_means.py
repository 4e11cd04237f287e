"""Poisson labels whose mean lies below 1e-6: the fit starts at the mean
itself, on every road, rather than at the floor that only all-zero labels
need, which the trees' steps -G / (H + lambda), with H about rows * mean,
could never bring down."""
import numpy as np
import pytest

import korvane

N = 800


def counts(scale, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N, 3))
    return x, rng.poisson(np.exp(x[:, 0]) * 50) / 50 * scale


WEIGHTS = np.random.default_rng(1).uniform(0.2, 3.0, size=N)


@pytest.mark.parametrize("scale", [1e-8, 1e-12, 1e-5])
@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_start_is_the_label_mean(scale, road, weighted):
    x, y = counts(scale)
    kw = {"sample_weight": WEIGHTS} if weighted else {}
    mean = np.average(y, weights=WEIGHTS if weighted else None)
    m = korvane.KorvaneModel(task="poisson", seed=2)
    if road == "fit":
        m.fit(x, y, 60, **kw)
    else:
        m.fit_binned(korvane.KorvaneDataset(x, y), 60, **kw)
    np.testing.assert_allclose(m.predict_truncated(x, 0), mean, rtol=1e-12)
    ratio = m.predict(x).mean() / mean
    assert 1 / 1.5 <= ratio <= 1.5, ratio


def test_all_zero_labels_keep_the_floor():
    x, _ = counts(1.0)
    m = korvane.KorvaneModel(task="poisson")
    m.fit(x, np.zeros(N), 5)
    np.testing.assert_allclose(m.predict_truncated(x, 0), 1e-6, rtol=1e-12)


def test_an_evaluation_set_starts_there_too():
    # The evaluation rows start at the base score: at learning rate 0 their
    # loss is the deviance of the label mean.
    x, y = counts(1e-8)
    m = korvane.KorvaneModel(task="poisson", learning_rate=0.0)
    m.fit(x, y, 1, eval_x=x, eval_y=y)
    mu = y.mean()
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu) - (y - mu), mu)
    assert m.val_loss_history() == [pytest.approx(2 * terms.mean(), rel=1e-9)]
