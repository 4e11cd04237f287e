"""Poisson leaves from margins far below the counts: a leaf's Newton step
there overshoots the loss's minimum by the counts over the mean (many-fold
two units below the level), so every leaf estimate (the growers' values,
the round's refits, the robust estimators, the leaf correction) stops an
upward step at the minimum, and a fit started below the level ends near the
fit started at it."""
import numpy as np
import pytest

import korvane

N_TRAIN, N_TEST = 900, 600


@pytest.fixture(scope="module")
def counts():
    """Counts driven by an interaction, with a long upper tail."""
    rng = np.random.default_rng(23)
    n = N_TRAIN + N_TEST
    x = rng.normal(size=(n, 4))
    y = rng.poisson(np.exp(x[:, 0] * x[:, 1] + 0.5 * np.sin(2 * x[:, 2]) + 0.4)).astype(np.float64)
    return x[:N_TRAIN], y[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:]


def deviance(y, mu):
    ratio = np.where(y > 0, y, 1.0) / mu
    return float(np.mean(2 * (np.where(y > 0, y * np.log(ratio), 0.0) - (y - mu))))


# The roads a single-output Poisson leaf value takes in a round: the
# depth-wise, leaf-wise and oblivious growers with the round's refit, the
# robust estimators (trimmed mean, clipped Newton) and an L1 threshold.
ONE_TREE = [{}, dict(grow_policy="leafwise"), dict(grow_policy="oblivious"), dict(leaf_trim_pct=0.1),
            dict(leaf_mad_clip=3.0), dict(l1_reg=1.0)]


@pytest.mark.parametrize("settings", ONE_TREE, ids=lambda s: "-".join(map(str, s.items())) or "plain")
def test_first_tree_from_below_stops_at_each_leafs_minimum(counts, settings):
    x, y, _, _ = counts
    start = np.log(y.mean()) - 2.0
    m = korvane.KorvaneModel(task="poisson", learning_rate=1.0, seed=7, **settings)
    m.fit(x, y, 1, init_score=np.full(len(y), start))
    step = np.log(m.predict(x, init_score=np.full(len(y), start))) - start
    leaves = np.asarray(m.leaf_indices(x)).ravel()
    mu = np.exp(start)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        if y[rows].sum() == 0 or rows.sum() < 40:
            continue
        # The unregularised minimum of the leaf's loss over all its rows: the
        # regularised one lies between it and 0. (The robust estimators see
        # the rows the split audit leaves them, whose minimum differs a
        # little in a leaf of some rows; a Newton step from two units below
        # overshoots by units.)
        best = np.log(y[rows].sum() / (mu * rows.sum()))
        assert min(best, 0.0) - 0.15 <= step[rows].min(), (leaf, rows.sum(), step[rows].min(), best)
        assert step[rows].max() <= max(best, 0.0) + 0.15, (leaf, rows.sum(), step[rows].max(), best)
    assert step.max() > 0.5  # the tree did step up toward the counts


FROM_BELOW = [{}, dict(use_bootstrap=True), dict(grow_policy="leafwise"), dict(grow_policy="oblivious"),
              dict(honest=True), dict(leaf_trim_pct=0.1), dict(leaf_mad_clip=3.0), dict(leaf_correction=1)]


@pytest.mark.parametrize("settings", FROM_BELOW, ids=lambda s: "-".join(map(str, s.items())) or "plain")
def test_fit_from_below_ends_near_the_fit_at_the_level(counts, settings):
    x, y, xte, yte = counts
    level = np.log(y.mean())
    losses = {}
    for label, start in (("level", level), ("below", level - 2.0)):
        m = korvane.KorvaneModel(task="poisson", learning_rate=0.1, seed=7, **settings)
        m.fit(x, y, 60, init_score=np.full(len(y), start))
        losses[label] = deviance(yte, m.predict(xte, init_score=np.full(len(yte), start)))
    mean = deviance(yte, np.full(len(yte), y.mean()))
    assert losses["below"] < 0.5 * mean, (losses, mean)
    assert losses["below"] < 1.3 * losses["level"], losses
