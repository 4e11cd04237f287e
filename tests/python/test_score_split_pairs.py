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


@pytest.mark.parametrize("settings", [
    dict(honest=True), dict(honest=True, honest_fraction=0.3), dict(honest=True, honest_fraction=0.0, subsample_rate=0.7),
], ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
def test_honest_trees_split_on_the_score_fit_their_training_rows(noisy_binary, settings):
    # Honest leaves are estimated on the route prediction takes too: fitted
    # on the rows the score column sent there, they moved other rows, and
    # the training loss climbed (honest_fraction 0.3: 0.43 after 20 trees,
    # 0.53 after 40, 1.0 after 60; now 0.40, 0.36, 0.34).
    x, y, tr, ev, te = noisy_binary
    m = korvane.KorvaneModel(task="binary", seed=7, learning_rate=0.1, self_score_splits=True, **settings)
    m.fit(x[tr], y[tr], 60, eval_x=x[ev], eval_y=y[ev])
    at = [_log_loss(np.asarray(m.predict_truncated(x[tr], n)), y[tr]) for n in (20, 40, 60)]
    assert at[0] > at[1] > at[2], at
    plain = korvane.KorvaneModel(task="binary", seed=7, learning_rate=0.1, **settings)
    plain.fit(x[tr], y[tr], 60, eval_x=x[ev], eval_y=y[ev])
    assert at[2] < 1.1 * _log_loss(np.asarray(plain.predict(x[tr])), y[tr]), at
