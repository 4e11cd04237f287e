"""The pair part of the binary rank mix (rank_mix_alpha) depends on score
differences only, so it must leave the level of the scores alone: a model
whose trees cannot split stays at the prior, whatever the class sizes."""
import numpy as np
import pytest

import korvane


def unbalanced(n=400, seed=3):
    # Three positives to one negative, weak signal.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    y = (rng.random(n) < 1 / (1 + np.exp(-(1.1 + 0.8 * x[:, 0])))).astype(float)
    return x, y


X, Y = unbalanced()


def logit(p):
    return float(np.log(p / (1 - p)))


@pytest.mark.parametrize("kw", [dict(rank_mix_alpha=0.5), dict(rank_mix_alpha=0.5, rank_pair_temperature=4.0),
                                dict(rank_mix_alpha=1.0), dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5),
                                dict(rank_mix_alpha=0.3, weighted=True)],
                         ids=lambda kw: "-".join(f"{k}={v}" for k, v in kw.items()))
def test_rank_mix_without_splits_stays_at_the_prior(kw):
    # Before, each row's pair term was the mean over its partners, so with
    # three positives to one negative the terms of the negatives outweighed
    # those of the positives and every root-only tree moved the level: on
    # the breast cancer set the margin went from the prior's 0.534 to
    # 0.678 (rank_mix_alpha=0.5, temperature 4) and the test log loss past
    # the prior's.
    kw = dict(kw)
    w = np.where(np.arange(len(Y)) % 3 == 0, 2.0, 0.5) if kw.pop("weighted", False) else None
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, min_child_weight=1e6, **kw)
    m.fit(X, Y, 60, sample_weight=w)
    assert sum(m.feature_split_counts()) == 0
    p = np.average(Y, weights=w)
    margins = np.asarray(m.predict(X[:5]))
    np.testing.assert_allclose(margins, logit(p), atol=2e-3)


def test_rank_mix_with_a_child_weight_that_blocks_every_split_is_the_prior_on_breast_cancer():
    # min_child_weight=10 with the tempered rank mix's small hessians lets
    # no split through: the model is the constant, and before it was a
    # constant off the prior (test log loss 0.690 against the prior's 0.6815).
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = np.ascontiguousarray(x[order], dtype=float), y[order].astype(float)
    tr, te = slice(0, 341), slice(455, None)
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, min_child_weight=10.0,
                             rank_mix_alpha=0.5, rank_pair_temperature=4.0)
    m.fit(x[tr], y[tr], 60)
    p = y[tr].mean()
    prior = -np.mean(y[te] * np.log(p) + (1 - y[te]) * np.log(1 - p))
    z = np.asarray(m.predict(x[te]))
    loss = float(np.mean(np.logaddexp(0.0, np.where(y[te] > 0.5, -z, z))))
    assert loss <= prior + 1e-3, (loss, prior)



@pytest.mark.parametrize("kw", [dict(rank_mix_alpha=0.5, class_weights=[1.0, 2.0]),
                                dict(rank_mix_alpha=0.5, rank_pair_temperature=4.0, class_weights=[3.0, 0.5]),
                                dict(rank_mix_alpha=0.8, class_weights=[1.0, 4.0])],
                         ids=lambda kw: "-".join(f"{k}={v}" for k, v in kw.items()))
def test_rank_mix_with_class_weights_stays_at_the_class_weighted_level(kw):
    # The class weights used to multiply each row's pair term too, so the
    # positives' side pulled harder than the negatives' and the level ran
    # off: with weights 1, 2 a model without splits ended at 3.21 where the
    # class weights alone put it at 1.75. The pair terms must leave the level
    # that the class weights choose.
    def level(**settings):
        m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, min_child_weight=1e6, **settings)
        m.fit(X, Y, 60)
        assert sum(m.feature_split_counts()) == 0
        return float(np.asarray(m.predict(X[:1]))[0])

    cw = kw["class_weights"]
    p = Y.mean()
    weighted = logit(cw[1] * p / (cw[1] * p + cw[0] * (1 - p)))
    alone = level(class_weights=cw)
    assert alone == pytest.approx(weighted, abs=0.05)
    assert level(**kw) == pytest.approx(alone, abs=0.05)
