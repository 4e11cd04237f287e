"""DART from a caller's starting margins off the labels' level: the first
trees carry the gap to the level, and every drop takes them out and shrinks
them by d / (d + learning_rate), so a fit that leaves the level in its trees
loses part of it at each drop. A start off the level must end where a start
at it ends."""
import numpy as np
import pytest

import korvane
from level_starts import (assert_the_start_keeps_its_level, fit_from, level_data, level_margin,
                          off_level_margins)

TASKS = ("regression", "binary", "poisson")
RATES = (0.1, 0.5)


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("rate", RATES)
def test_dart_from_a_start_off_the_level_ends_where_a_start_at_it_ends(task, rate):
    # Before the start was moved to its level, a Poisson start 2 above it
    # ended with several times the loss of the fit at the level.
    x, y = level_data(task)
    at_mean, at_loss = fit_from(task, x, y, level_margin(task, y), dart_rate=rate)
    none_mean, _ = fit_from(task, x, y, None, dart_rate=rate)
    assert abs(none_mean - at_mean) <= 0.05 * y.std()
    for start in off_level_margins(task, y):
        off_mean, off_loss = fit_from(task, x, y, start, dart_rate=rate)
        assert abs(off_mean - at_mean) <= 0.05 * y.std(), start
        assert off_loss <= 1.3 * at_loss, start


@pytest.mark.parametrize("task", TASKS)
def test_a_dart_fit_from_off_the_level_keeps_its_level_through_eval_rows_and_the_model_file(task, tmp_path):
    # The level goes into the first tree at the weight the drops left it:
    # the evaluation rows, early stopping, the sample weights, the tree
    # weights and a saved model all see the same level.
    x, y = level_data(task, 900)
    w = np.random.default_rng(3).uniform(0.5, 2.0, size=900)
    tr, ev = slice(0, 600), slice(600, None)
    at, off = level_margin(task, y[tr]), off_level_margins(task, y[tr])[1]

    def fit(start, **kw):
        m = korvane.KorvaneModel(task=task, max_depth=3, learning_rate=0.3, seed=1, dart_rate=0.3,
                                 early_stopping_rounds=5, **kw)
        m.fit(x[tr], y[tr], 60, eval_x=x[ev], eval_y=y[ev], init_score=np.full(600, start),
              eval_init_score=np.full(300, start), sample_weight=w[tr])
        return m

    m_at, m_off = fit(at), fit(off)
    assert min(m_off.tree_weights()) < 1.0  # the drops shrank some trees
    assert_the_start_keeps_its_level(task, m_at, m_off, at, off, x[ev], y[tr].std(), tmp_path)
    # With the refinement sweep beside it, the level is moved once.
    m_at, m_off = fit(at, refine_every=3), fit(off, refine_every=3)
    np.testing.assert_allclose(m_off.val_loss_history(), m_at.val_loss_history(), rtol=0.05)
