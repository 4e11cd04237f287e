"""Score splits with their neighbours on a noisy binary set: the leaves of a
tree split on the score are estimated on the route prediction takes, so a
pair ends above the class prior's loss only by overfitting, not by trees
whose values were fitted to other rows than the ones they move."""

import numpy as np
import pytest
from sklearn.datasets import make_classification

import korvane


@pytest.fixture(scope="module")
def noisy_binary():
    x, y = make_classification(n_samples=1500, n_features=10, n_informative=4, n_redundant=2, flip_y=0.15,
                               class_sep=0.7, random_state=11)
    o = np.random.default_rng(0).permutation(1500)
    return x, y.astype(float), o[:900], o[900:1200], o[1200:]


def _log_loss(margin, y):
    return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -margin, margin))))


@pytest.mark.parametrize("settings", [
    dict(), dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(num_bins=16), dict(extra_trees=True),
], ids=lambda s: "-".join(s) or "alone")
def test_score_split_pairs_stay_under_the_prior(noisy_binary, settings):
    x, y, tr, ev, te = noisy_binary
    q = y[tr].mean()
    prior = _log_loss(np.full(len(te), np.log(q / (1 - q))), y[te])
    m = korvane.KorvaneModel(task="binary", seed=7, learning_rate=0.1, self_score_splits=True, **settings)
    m.fit(x[tr], y[tr], 60, eval_x=x[ev], eval_y=y[ev])
    loss = _log_loss(np.asarray(m.predict(x[te])), y[te])
    # Before the mend, leaf_median, num_bins 16 and extra_trees ended at
    # 0.94-1.15 x the prior.
    assert loss < 0.9 * prior, (loss, prior)
