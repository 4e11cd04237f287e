"""Per-class multiclass trees from starting margins off the classes' level:
where a class's probabilities are tiny and its gradients are not, a leaf's
Newton step is many times the step to the leaf's optimum, and the class
jumps past the others in a leaf that mixes classes. The fit must still
learn, as the multi-output trees do from the same start, on every route
that grows per-class trees."""
import functools

import numpy as np
import pytest

import korvane

K = 4
N_FIT = 2100
ROUNDS = 40


@functools.lru_cache(maxsize=None)
def classes():
    """Classes ordered along f with noisy borders, so leaves mix classes."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=(3000, 6))
    f = x[:, 0] + 0.5 * np.sin(2 * x[:, 1])
    s = f[:, None] * (np.arange(K) - 1.5) + 0.5 * rng.normal(size=(3000, K))
    return x, s.argmax(axis=1).astype(np.float64)


@functools.lru_cache(maxsize=None)
def fit_log_loss(offsets, settings):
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


STARTS = {"mixed": (3.0, -3.0, 0.0, 2.0), "up-down": (2.0, -2.0, 2.0, -2.0), "down-up": (-2.0, 2.0, -2.0, 2.0)}
# Depth-wise, oblivious and leaf-wise trees with one tree per class grow as
# parallel tasks; two trees per class, negative correlation and ordered
# boosting take the one-after-another path.
ROUTES = {
    "depthwise": dict(),
    "oblivious": dict(grow_policy="oblivious"),
    "leafwise": dict(grow_policy="leafwise"),
    "two trees": dict(n_trees_per_round=2, subsample_rate=0.7),
    "negative correlation": dict(n_trees_per_round=2, ncl_lambda=0.5),
    "ordered boosting": dict(ordered_boost=True),
}


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_per_class_from_off_the_level_learns_as_multi_output_trees_do(route, start):
    settings = tuple(sorted(ROUTES[route].items()))
    per_class = fit_log_loss(STARTS[start], settings)
    multi = fit_log_loss(STARTS[start], settings + (("multi_output_tree", True),))
    assert per_class < prior_log_loss(), (per_class, prior_log_loss())
    assert per_class <= 1.3 * multi, (per_class, multi)


@pytest.mark.parametrize("route", ["depthwise", "oblivious", "leafwise", "two trees"])
def test_the_guard_leaves_fits_from_the_level_alone(route):
    # A step that lowers its leaf's loss stands as the tree made it: fitting
    # from the classes' own level ends where the fit without a start ends.
    _, y = classes()
    level = tuple(np.log(np.bincount(y[:N_FIT].astype(int), minlength=K) / N_FIT))
    settings = tuple(sorted(ROUTES[route].items()))
    plain = fit_log_loss(None, settings)
    assert abs(fit_log_loss(level, settings) - plain) < 0.05 * plain
