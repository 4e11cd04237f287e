"""The robust leaf refits on "binary": a leaf's per-row Newton steps are
two-moded (1/p for its positives, -1/(1 - p) for its negatives), so a median,
trimmed or clipped step is the majority's step and not 0 where the leaf's
Newton step is. They may only temper the Newton step."""
import numpy as np
import pytest

import korvane

ROBUST = [dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(leaf_median_blend=0.5),
          dict(leaf_mad_clip=3.0), dict(leaf_adaptive_blend_kappa=1.0),
          dict(leaf_mad_clip=3.0, rank_mix_alpha=0.5, rank_pair_temperature=4.0)]


def ids(kw):
    return "-".join(f"{k}={v}" for k, v in kw.items())


@pytest.fixture(scope="module")
def unbalanced():
    # About two negatives to one positive, weak signal.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(900, 4))
    y = (rng.random(900) < 1 / (1 + np.exp(-(-0.7 + 0.6 * x[:, 0])))).astype(float)
    return x[:600], y[:600], x[600:], y[600:]


@pytest.mark.parametrize("kw", ROBUST, ids=ids)
def test_robust_leaves_without_splits_stay_near_the_prior(kw, unbalanced):
    # A tree that cannot split has one leaf holding every row. Before, its
    # median step was the negatives' -1/(1 - p) each round and the level ran
    # to about -6 logits in 60 rounds (prior -0.43 on the set of the sweep).
    x, y, _, _ = unbalanced
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, min_child_weight=1e6, **kw)
    m.fit(x, y, 60)
    assert sum(m.feature_split_counts()) == 0
    prior = np.log(y.mean() / (1 - y.mean()))
    assert float(np.asarray(m.predict(x[:1]))[0]) == pytest.approx(prior, abs=0.1)


@pytest.mark.parametrize("kw", ROBUST, ids=ids)
def test_robust_leaves_beat_the_prior_on_held_out_rows(kw, unbalanced):
    x, y, xt, yt = unbalanced
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, max_depth=2, **kw)
    m.fit(x, y, 60)
    z = np.asarray(m.predict(xt))
    loss = float(np.mean(np.logaddexp(0.0, z) - yt * z))
    p = y.mean()
    prior = float(-np.mean(yt * np.log(p) + (1 - yt) * np.log(1 - p)))
    assert loss < prior, (loss, prior)
