"""Shared by the tests of multiclass fits from class margins off the
classes' level: four classes ordered along one direction with noisy borders
(so leaves mix classes), the test log loss of a fit from given offsets, and
the class prior's."""
import functools

import numpy as np

import korvane

K = 4
N_FIT = 2100
ROUNDS = 40
STARTS = {"mixed": (3.0, -3.0, 0.0, 2.0), "up-down": (2.0, -2.0, 2.0, -2.0), "down-up": (-2.0, 2.0, -2.0, 2.0)}


@functools.lru_cache(maxsize=None)
def classes():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(3000, 6))
    f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    s = f[:, None] * (np.arange(K) - 1.5) + 0.5 * rng.normal(size=(3000, K))
    return x, s.argmax(axis=1).astype(np.float64)


@functools.lru_cache(maxsize=None)
def fit_log_loss(offsets, settings):
    """Test log loss of a fit from `offsets` on every row (None: no
    init_score); `settings` is a sorted tuple of (name, value) pairs."""
    x, y = classes()
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.2, max_depth=4, seed=1, **dict(settings))
    given = lambda n: {} if offsets is None else {"init_score": np.tile(np.asarray(offsets, float), n)}
    m.fit(x[:N_FIT], y[:N_FIT], ROUNDS, **given(N_FIT))
    n_test = len(y) - N_FIT
    z = np.asarray(m.predict(x[N_FIT:], **given(n_test))).reshape(n_test, K)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(n_test), y[N_FIT:].astype(int)].mean())


def prior_log_loss():
    _, y = classes()
    share = np.bincount(y[:N_FIT].astype(int), minlength=K) / N_FIT
    return float(-np.log(share[y[N_FIT:].astype(int)]).mean())


def level_offsets():
    """The classes' own level: the log prior on every row."""
    _, y = classes()
    return tuple(np.log(np.bincount(y[:N_FIT].astype(int), minlength=K) / N_FIT))
