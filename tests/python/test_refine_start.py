"""Refinement from a caller's starting margins off the labels' level: the
refine_every sweep, n_refine and the leaf-split passes must learn the level
from such a start and end where a start at the level ends, as plain fits do.
The sweep refits every tree to a shrunken Newton step, so trees that carry
the level lose most of it at each sweep."""
import numpy as np
import pytest

import korvane
import level_starts
from level_starts import assert_the_start_keeps_its_level, level_data, level_margin, off_level_margins

TASKS = ("regression", "poisson", "binary")


def fit_from(task, x, y, start, **kw):
    """The shared fit, at a learning rate at which the sweeps' shrink shows
    within a few dozen rounds."""
    return level_starts.fit_from(task, x, y, start, learning_rate=0.3, **kw)


SETTINGS = [
    dict(refine_every=1),
    dict(refine_every=5),
    dict(refine_every=3, refine_alpha=0.5),
    dict(refine_every=4, n_refine=1),
    dict(n_refine=2),
    dict(n_leaf_splits=1),
]


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("kw", SETTINGS, ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_refinement_from_a_start_off_the_level_ends_where_a_start_at_it_ends(task, kw):
    x, y = level_data(task)
    at_mean, at_loss = fit_from(task, x, y, level_margin(task, y), **kw)
    none_mean, _ = fit_from(task, x, y, None, **kw)
    assert abs(none_mean - at_mean) <= 0.05 * y.std()
    for start in off_level_margins(task, y):
        off_mean, off_loss = fit_from(task, x, y, start, **kw)
        _, plain_loss = fit_from(task, x, y, start)
        assert abs(off_mean - at_mean) <= 0.05 * y.std(), start
        assert off_loss <= 1.3 * max(at_loss, plain_loss), start


def test_the_sweep_keeps_a_far_start_level_on_held_out_rows():
    # Labels near 20 and init_score 0: sweeping after every fifth round left
    # the mean prediction at 18.4 and a test error twenty times the plain one.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(1500, 6))
    y = 20 + x[:, 0] + 0.5 * np.sin(2 * x[:, 1]) + 0.3 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=1500)
    tr, te = slice(0, 1000), slice(1000, None)

    def test_error(start, **kw):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=4, seed=1, **kw)
        m.fit(x[tr], y[tr], 120, init_score=np.full(1000, start))
        return np.mean((np.asarray(m.predict(x[te], init_score=np.full(500, start))) - y[te]) ** 2)

    level = y[tr].mean()
    for every in (1, 5, 10):
        worse = max(test_error(0.0), test_error(level, refine_every=every))
        assert test_error(0.0, refine_every=every) <= 1.3 * worse, every


@pytest.mark.parametrize("task", TASKS)
def test_a_sweep_fit_from_off_the_level_keeps_its_level_through_eval_rows_and_the_model_file(task, tmp_path):
    # The evaluation rows start from their own margins; early stopping, the
    # sample weights and a saved model all see the same level.
    x, y = level_data(task, 900)
    w = np.random.default_rng(3).uniform(0.5, 2.0, size=900)
    tr, ev = slice(0, 600), slice(600, None)
    at, off = level_margin(task, y[tr]), off_level_margins(task, y[tr])[1]

    def fit(start):
        m = korvane.KorvaneModel(task=task, max_depth=3, learning_rate=0.3, seed=1, refine_every=2,
                                 early_stopping_rounds=5)
        m.fit(x[tr], y[tr], 80, eval_x=x[ev], eval_y=y[ev], init_score=np.full(600, start),
              eval_init_score=np.full(300, start), sample_weight=w[tr])
        return m

    m_at, m_off = fit(at), fit(off)
    assert_the_start_keeps_its_level(task, m_at, m_off, at, off, x[ev], y[tr].std(), tmp_path)


def test_rank_sweeps_are_blind_to_a_constant_start():
    # The pairwise loss has no level: a constant start changes no ranking.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(800, 4))
    y = (x[:, 0] - 0.7 * x[:, 1] + rng.normal(size=800) > 0).astype(np.float64)

    def order(start):
        m = korvane.KorvaneModel(task="rank", max_depth=3, learning_rate=0.1, seed=1, refine_every=3)
        m.fit(x, y, 40, init_score=np.full(800, start))
        return np.asarray(m.predict(x, init_score=np.full(800, start))) - start

    np.testing.assert_allclose(order(5.0), order(0.0), atol=1e-9)
