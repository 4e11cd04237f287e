"""DART with binary focusing on rare labels. A focused loss has its level
well above the log prior (with gamma 2 and 6% positives, about -0.9 against
-2.7): a fit that starts at the prior leaves that gap to its first trees,
which DART keeps dropping; the round's trees, grown from scores far below the
focused level, overshoot it (a focused Newton step is 1 + gamma times the
step to where the focused gradient vanishes) and lift every row. Such a fit
ended with the negatives above the focused level and a test log loss several
times the prior's. Started at the focused level, a DART fit settles where
the focused loss does: margins about 1 / (1 + gamma) of the log-odds, so
that rescaled by 1 + gamma they score like the plain fits."""
import numpy as np
import pytest

import korvane

GAMMA = 2.0


def rare_labels(n=2000, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    logit = 2.0 * x[:, 0] - 1.5 * x[:, 1] + x[:, 2] * x[:, 3] - 4.0
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.float64)
    return x[:1200], y[:1200], x[1200:], y[1200:]


def log_loss(y, margin):
    return float(np.mean(np.logaddexp(0.0, margin) - y * margin))


def focused_level(y):
    """The constant margin where the focused gradient sums to zero:
    pi (1 - p)^(1 + gamma) = (1 - pi) p^(1 + gamma)."""
    pi = y.mean()
    return -np.log(((1 - pi) / pi) ** (1 / (1 + GAMMA)))


def fit(x, y, rounds=300, sample_weight=None, **kw):
    m = korvane.KorvaneModel(task="binary", learning_rate=0.1, seed=7, **kw)
    m.fit(x, y, rounds, sample_weight=sample_weight)
    return m


CASES = [  # (label, DART + focusing settings, sample weights with a near-zero third)
    ("dart 0.5", dict(dart_rate=0.5), False),
    ("dart 0.1", dict(dart_rate=0.1), False),
    ("dart 0.5, near-zero sample weights", dict(dart_rate=0.5), True),
]


@pytest.mark.parametrize("label,settings,weighted", CASES, ids=[c[0] for c in CASES])
def test_dart_with_focusing_settles_at_the_focused_fit(label, settings, weighted):
    xtr, ytr, xte, yte = rare_labels()
    w = np.where(np.arange(len(ytr)) % 3 == 0, 1e-3, 1.0) if weighted else None
    dart_alone = log_loss(yte, fit(xtr, ytr, sample_weight=w, dart_rate=settings["dart_rate"]).predict(xte))
    m = fit(xtr, ytr, sample_weight=w, binary_focus_gamma=GAMMA, **settings)
    out, out_tr = np.asarray(m.predict(xte)), np.asarray(m.predict(xtr))
    # The trees separate the classes from the focused level instead of
    # lifting every row past it.
    assert out_tr[ytr < 0.5].mean() < focused_level(ytr) - 0.3
    # On the focused loss's own scale the fit is as good as DART alone.
    assert log_loss(yte, (1 + GAMMA) * out) < 1.3 * dart_alone
