"""Multiclass refinement from a caller's starting margins off the classes'
level: the first trees of such a fit carry the level, and a refit taken
with the tree left out (where the softmax is flat) overshot many times."""
import functools

import numpy as np
import pytest

import korvane

K = 3
N_FIT = 600


def class_data(n=1000, k=K, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    s = f[:, None] * (np.arange(k) - (k - 1) / 2)[None, :] + 0.5 * rng.normal(size=(n, k))
    return x, s.argmax(axis=1).astype(np.float64)


X, Y = class_data()
FIT, TEST = slice(0, N_FIT), slice(N_FIT, None)
LEVEL = np.log(np.bincount(Y[FIT].astype(int), minlength=K) / N_FIT)
# The existing table's spread: the mean standard deviation of the one-hot labels.
SPREAD = np.eye(K)[Y[FIT].astype(int)].std(axis=0).mean()
STARTS = {"level": LEVEL, "up": np.array([2.0, -2.0, 0.0]), "down": np.array([-2.0, 2.0, 0.0]), "none": None}


def test_probs(start, **kw):
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.2, max_depth=3, seed=1, num_bins=32, **kw)
    offsets = STARTS[start]
    m.fit(X[FIT], Y[FIT], 40, **({} if offsets is None else {"init_score": np.tile(offsets, N_FIT)}))
    n_test = len(Y[TEST])
    given = {} if offsets is None else {"init_score": np.tile(offsets, n_test)}
    z = np.asarray(m.predict(X[TEST], **given)).reshape(n_test, K)
    z -= z.max(axis=1, keepdims=True)
    return np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)


test_probs.__test__ = False  # a helper, not a test


@functools.lru_cache(maxsize=None)
def fitted(start, settings):
    return test_probs(start, **dict(settings))


def log_loss(p):
    return float(-np.mean(np.log(p[np.arange(len(p)), Y[TEST].astype(int)])))


SETTINGS = [
    dict(refine_every=5),
    dict(refine_every=1),
    dict(refine_every=3, refine_alpha=0.5),
    dict(n_refine=2),
    dict(n_refine=1, leaf_linear=True),
    dict(n_leaf_splits=1),
    # Ordered multi-output rounds append a tree per bucket for each class.
    dict(refine_every=5, ordered_boost=True),
]
REFINEMENT = {"refine_every", "refine_alpha", "n_refine", "leaf_linear", "n_leaf_splits"}


@pytest.mark.parametrize("multi_output", [False, True], ids=["per-class", "multi-output"])
@pytest.mark.parametrize("kw", SETTINGS, ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_refinement_from_off_the_level_ends_where_a_start_at_the_level_ends(kw, multi_output):
    # "Within 5 % of the label spread" for classes: the mean predicted
    # probability of every class on held-out rows; and the held-out log
    # loss no worse than 1.3 x the worse of the plain model from the same
    # start and the same setting started at the level.
    settings = tuple(sorted(dict(kw, multi_output_tree=multi_output).items()))
    plain = tuple((k, v) for k, v in settings if k not in REFINEMENT)
    at_level = fitted("level", settings)
    assert np.abs(fitted("none", settings).mean(axis=0) - at_level.mean(axis=0)).max() <= 0.05 * SPREAD
    for start in ["up", "down"]:
        off = fitted(start, settings)
        assert np.abs(off.mean(axis=0) - at_level.mean(axis=0)).max() <= 0.05 * SPREAD, start
        bound = 1.3 * max(log_loss(fitted(start, plain)), log_loss(at_level))
        assert log_loss(off) <= bound, start


def test_far_offsets_on_four_classes():
    # Offsets [3, -3, 0, 2]: each refinement setting stays within 1.3 x the
    # worse of the plain fit from the offsets and its own fit from the level
    # (before: several times both).
    x, y = class_data(n=1500, k=4, seed=1)
    n_fit = 1050
    level = np.log(np.bincount(y[:n_fit].astype(int), minlength=4) / n_fit)

    def loss(offsets, **kw):
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.2, max_depth=4, num_bins=64, **kw)
        m.fit(x[:n_fit], y[:n_fit], 50, init_score=np.tile(offsets, n_fit))
        n_test = len(y) - n_fit
        z = np.asarray(m.predict(x[n_fit:], init_score=np.tile(offsets, n_test))).reshape(n_test, 4)
        z -= z.max(axis=1, keepdims=True)
        lp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return float(-lp[np.arange(n_test), y[n_fit:].astype(int)].mean())

    far = np.array([3.0, -3.0, 0.0, 2.0])
    plain = loss(far)
    for kw in [dict(n_refine=2), dict(refine_every=5), dict(n_leaf_splits=1)]:
        assert loss(far, **kw) <= 1.3 * max(plain, loss(level, **kw)), kw
