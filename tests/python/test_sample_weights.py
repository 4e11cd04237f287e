"""Sample weights reach every pass that reads labels: a row's loss is
multiplied by its weight, so a row of weight 0 never changes the model,
whatever its label; weights that mean nothing are refused."""
import re

import numpy as np
import pytest

import korvane

N, ROUNDS = 300, 20


def rows(task, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N, 4))
    signal = 1.5 * x[:, 0] + np.sin(2 * x[:, 1])
    if task == "regression":
        y = 10 + signal + 0.3 * rng.normal(size=N)
    elif task == "binary":
        y = (signal + 0.5 * rng.normal(size=N) > 0).astype(float)
    else:
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    # Half the rows weigh 0; the others weigh between 0.5 and 2.
    w = np.where(rng.random(N) < 0.5, 0.0, rng.uniform(0.5, 2.0, size=N))
    return x, y, w


def garbage(task, y, w):
    """Labels far from the truth on the rows of weight 0."""
    if task == "regression":
        bad = y + 1000.0
    elif task == "binary":
        bad = 1.0 - y
    else:
        bad = 50.0 * y + 20.0
    return np.where(w == 0, bad, y)


def fitted(road, task, settings, x, y, w, n_rounds=ROUNDS):
    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, **settings)
    if road == "fit":
        m.fit(x, y, n_rounds, sample_weight=w)
    else:
        m.fit_binned(korvane.KorvaneDataset(x, y), n_rounds, sample_weight=w)
    return m


# The passes that read labels after, between or before the rounds.
SETTINGS = {
    "plain": {},
    "n_refine=1": dict(n_refine=1),
    "n_refine=2": dict(n_refine=2),
    "n_leaf_splits=1": dict(n_leaf_splits=1),
    "corrective_block_refit": dict(corrective_block_refit=True),
    "dart+n_refine": dict(dart_rate=0.1, n_refine=1),
    "refine_every=5": dict(refine_every=5),
    "vertical_init": dict(vertical_init=True),
    "soft_leaf_bandwidth": dict(soft_leaf_bandwidth=0.5),
    "huber_delta=-1": dict(huber_delta=-1.0),
}
# Where a setting leaves a task's model as the plain one, the comparison
# with the plain model below would prove nothing.
INERT = {("vertical_init", "poisson"), ("corrective_block_refit", "poisson"),
         ("soft_leaf_bandwidth", "poisson"), ("huber_delta=-1", "binary"), ("huber_delta=-1", "poisson")}


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("name", list(SETTINGS))
def test_rows_of_weight_zero_change_nothing(name, task, road):
    if (name, task) in INERT:
        pytest.skip("the setting does not act on this task")
    x, y, w = rows(task)
    truth = fitted(road, task, SETTINGS[name], x, y, w).predict(x)
    bad = fitted(road, task, SETTINGS[name], x, garbage(task, y, w), w).predict(x)
    np.testing.assert_array_equal(truth, bad)
    if name != "plain":
        # The setting acted: its model is not the plain one.
        plain = fitted(road, task, {}, x, y, w).predict(x)
        assert not np.array_equal(truth, plain)


@pytest.mark.parametrize("name", ["plain", "n_refine=1", "n_leaf_splits=1", "corrective_block_refit",
                                  "vertical_init"])
def test_weights_of_one_are_no_weights(name, tmp_path):
    # The unweighted road is the road of weights all 1, byte for byte.
    x, y, _ = rows("regression")
    files = []
    for k, w in enumerate((None, np.ones(N))):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.1, seed=7, **SETTINGS[name])
        m.fit(x, y, ROUNDS, sample_weight=w)
        m.save_model(str(tmp_path / f"{k}.json"))
        files.append((tmp_path / f"{k}.json").read_bytes())
    assert files[0] == files[1]


def test_corrective_refit_weighs_its_rows():
    # Without a ridge on the leaves the rounds see only the weights'
    # ratios; so does the refit of the block weights: doubling every weight
    # accepts the same block weights.
    x, y, w = rows("regression", seed=3)
    settings = dict(corrective_block_refit=True, lambda_reg=0.0, min_child_weight=0.0)
    a = fitted("fit", "regression", settings, x, y, w)
    b = fitted("fit", "regression", settings, x, y, 2.0 * w)
    assert a.tree_weights() != [1.0] * a.n_trees()  # the refit was accepted
    np.testing.assert_allclose(a.tree_weights(), b.tree_weights(), rtol=1e-9)


ROW_TEXT = "; weights must be finite and non-negative"
# (weights changed from all ones, the refusal's text)
BAD_WEIGHTS = [
    ({17: np.nan}, "sample_weight row 17 is nan" + ROW_TEXT),
    ({3: np.inf}, "sample_weight row 3 is inf" + ROW_TEXT),
    ({0: -np.inf}, "sample_weight row 0 is -inf" + ROW_TEXT),
    ({5: -0.5, 9: np.nan}, "sample_weight row 5 is -0.5" + ROW_TEXT),
    ("zeros", "sample_weight is 0 on every row; at least one weight must be positive"),
]


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("changes,text", BAD_WEIGHTS)
def test_meaningless_weights_are_refused(changes, text, road):
    x, y, _ = rows("regression")
    w = np.zeros(N) if changes == "zeros" else np.ones(N)
    if changes != "zeros":
        for row, value in changes.items():
            w[row] = value
    m = korvane.KorvaneModel(task="regression", seed=7)
    m.fit(x, y, 3)
    before = m.predict(x)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        if road == "fit":
            m.fit(x, y, 3, sample_weight=w)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y), 3, sample_weight=w)
    # The refusal keeps the model it had.
    np.testing.assert_array_equal(m.predict(x), before)


def test_a_zero_weight_is_no_refusal():
    x, y, w = rows("binary")
    w[:] = 0.0
    w[::50] = 1.0
    m = korvane.KorvaneModel(task="binary", seed=7)
    m.fit(x, y, 3, sample_weight=w)
    assert np.isfinite(m.predict(x)).all()


def test_gradient_clipping_bounds_each_rows_own_gradient():
    # The round's gradients carry the weights; the clip bounds a row's own
    # gradient, so a row of weight 3 counts as three rows of weight 1. Before,
    # it clipped the weighted gradient and weighted rows lost their weight.
    rng = np.random.default_rng(21)
    x = rng.normal(size=(600, 4))
    y = 2 * x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) * x[:, 3] + 0.3 * rng.normal(size=600)
    xte = rng.normal(size=(400, 4))
    yte = 2 * xte[:, 0] * xte[:, 1] + np.sin(2 * xte[:, 2]) * xte[:, 3]
    k = rng.integers(1, 4, 600).astype(np.float64)
    rep = np.repeat(np.arange(600), k.astype(int))
    settings = dict(learning_rate=0.1, seed=7, num_bins=4096, grad_clip=1.0)
    weighted = korvane.KorvaneModel(**settings)
    weighted.fit(x, y, 60, sample_weight=k)
    repeated = korvane.KorvaneModel(**settings)
    repeated.fit(np.ascontiguousarray(x[rep]), np.ascontiguousarray(y[rep]), 60)
    rmse = [float(np.sqrt(np.mean((m.predict(xte) - yte) ** 2))) for m in (weighted, repeated)]
    assert rmse[0] == pytest.approx(rmse[1], rel=0.05)


def rank_root(y, w, lam=1.0):
    """The Newton value of a one-leaf "rank" tree from scores 0: every pair
    has p = 1/2; row i pairs with one row of the other class (of positive
    weight), picked by the key i * 2654435761, and the pair counts at
    w_i * w_partner. The leaf's ridge is lam + lam / sqrt(rows)."""
    pos = [i for i in range(len(y)) if y[i] > 0.5 and w[i] > 0]
    neg = [i for i in range(len(y)) if y[i] <= 0.5 and w[i] > 0]
    g = h = 0.0
    for i in range(len(y)):
        other = neg if y[i] > 0.5 else pos
        j = other[(i * 2654435761) % 2**64 % len(other)]
        g += w[i] * w[j] * (-0.5 if y[i] > 0.5 else 0.5)
        h += w[i] * w[j] * 0.25
    return -g / (h + lam + lam / np.sqrt(len(y)))


def rank_weights(**at):
    w = np.ones(40)
    for row, value in at.items():
        w[int(row[1:])] = value
    return w


# A pair counts at the product of its rows' weights. Row 1 (weight 10) is
# negatives[0], the partner of several positives: with each row's term
# weighed by its own weight only, the first case gave -1.08143.
@pytest.mark.parametrize("w,root", [
    (rank_weights(r1=10.0), -0.63865),
    (rank_weights(r0=3.0, r4=0.0, r7=2.5), None),
    (rank_weights(r1=0.0, r2=4.0), None),
    (np.full(40, 2.0), None),
])
def test_rank_pairs_count_at_the_product_of_their_weights(w, root):
    y = (np.arange(40) % 4 == 0).astype(float)
    x = np.random.default_rng(0).normal(size=(40, 1))
    m = korvane.KorvaneModel(task="rank", max_depth=0, learning_rate=1.0)
    m.fit(x, y, 1, sample_weight=w)
    got = m.predict(x)
    assert np.all(got == got[0])
    np.testing.assert_allclose(got[0], rank_root(y, w), rtol=1e-12)
    if root is not None:
        assert round(got[0], 5) == root


def test_rank_weights_of_one_give_the_unweighted_model():
    y = (np.arange(300) % 4 == 0).astype(float)
    x = np.random.default_rng(1).normal(size=(300, 3))
    plain = korvane.KorvaneModel(task="rank", max_depth=3, seed=2)
    plain.fit(x, y, 10)
    ones = korvane.KorvaneModel(task="rank", max_depth=3, seed=2)
    ones.fit(x, y, 10, sample_weight=np.ones(300))
    np.testing.assert_array_equal(ones.predict(x), plain.predict(x))
