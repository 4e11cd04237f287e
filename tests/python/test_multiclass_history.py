"""The recorded evaluation losses of a multiclass fit are those of the
model: after each round (its refine sweep included) on every road, the
cut-back model of early stopping gives the best entry, and the first trees
of a round reproduce its entry wherever later rounds leave them as they are."""
import functools

import numpy as np
import pytest

import korvane

K = 5


@functools.lru_cache(maxsize=None)
def five_classes():
    from sklearn.datasets import make_classification
    x, y = make_classification(n_samples=900, n_features=10, n_informative=6, n_redundant=2, n_classes=K,
                               n_clusters_per_class=1, flip_y=0.1, random_state=4)
    order = np.random.default_rng(0).permutation(len(y))
    x, y = np.ascontiguousarray(x[order], dtype=float), y[order].astype(float)
    return (x[:600], y[:600]), (x[600:], y[600:])


def log_loss(z, y):
    z = np.asarray(z).reshape(-1, K)
    z = z - z.max(axis=1, keepdims=True)
    lp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-lp[np.arange(len(y)), y.astype(int)].mean())


MO, OB = dict(multi_output_tree=True), dict(ordered_boost=True)
# Before, the last four rows recorded losses of margins that had not
# followed the model: the sweep refit trees without moving the evaluation
# margins (5 classes, refine_every=5: 0.748 recorded, 0.892 the model), and
# the ordered multi-output rounds moved every margin by the class trees
# before leaf_eb, sibling smoothing or the decrement cap changed them
# (with subsample_rate 0.7 and leaf_eb: 0.658 recorded, 1.297 the model).
ROADS = {
    "per-class": {},
    "multi-output": MO,
    "ordered": OB,
    "ordered, subsample": dict(**OB, subsample_rate=0.7),
    "leaf_eb": dict(leaf_eb=True),
    "sibling smoothing": dict(leaf_sibling_smooth=0.2),
    "multi-output, ncl, 3 trees": dict(**MO, n_trees_per_round=3, ncl_lambda=0.5),
    "multi-output ordered, subsample, leaf_eb": dict(**MO, **OB, subsample_rate=0.7, leaf_eb=True),
    "multi-output ordered, sibling smoothing": dict(**MO, **OB, leaf_sibling_smooth=0.2),
    "multi-output ordered, decrement cap": dict(**MO, **OB, newton_decrement_cap=1.0),
    "refine_every": dict(refine_every=5),
    "refine_every, multi-output": dict(**MO, refine_every=5),
    "refine_every, 3 trees, leaf_eb": dict(refine_every=3, n_trees_per_round=3, leaf_eb=True),
    "refine_every, multi-output ordered, subsample": dict(**MO, **OB, subsample_rate=0.7, refine_every=5),
}
SWEEPS = {name for name, kw in ROADS.items() if "refine_every" in kw}


def fitted(kw, rounds, stop=0, lr=0.1):
    (xf, yf), (xe, ye) = five_classes()
    m = korvane.KorvaneModel(task="multiclass", learning_rate=lr, seed=7, early_stopping_rounds=stop, **kw)
    m.fit(xf, yf, rounds, eval_x=xe, eval_y=ye)
    return m, xe, ye


@pytest.mark.parametrize("name", ROADS)
def test_last_entry_is_the_finished_models_loss(name):
    # 30 rounds: the last is a sweep round where there are sweeps.
    m, xe, ye = fitted(ROADS[name], 30)
    history = m.val_loss_history()
    assert len(history) == 30
    assert history[-1] == pytest.approx(log_loss(m.predict(xe), ye), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("name", ROADS)
def test_early_stopping_keeps_the_model_of_the_best_entry(name):
    # At this learning rate most roads stop early; where one does not, the
    # trees are still cut back to the best round.
    m, xe, ye = fitted(ROADS[name], 100, stop=3, lr=0.4)
    history = m.val_loss_history()
    assert m.n_trees() == m.best_tree_count()
    assert min(history) == pytest.approx(log_loss(m.predict(xe), ye), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("name", sorted(set(ROADS) - SWEEPS))
def test_first_trees_reproduce_each_entry(name):
    # Sweeps refit earlier trees in later rounds, so their first trees are
    # not the model of an earlier round: those roads are left out.
    rounds = 12
    m, xe, ye = fitted(ROADS[name], rounds)
    history = m.val_loss_history()
    per_round = m.n_trees() // rounds
    assert per_round * rounds == m.n_trees()
    for r, entry in enumerate(history):
        z = m.predict_truncated(xe, (r + 1) * per_round)
        assert entry == pytest.approx(log_loss(z, ye), rel=1e-9, abs=1e-12), r
