"""Leaf lookups and hierarchical shrinkage next to split searches on other
targets than the model's gradients (rank, sign and auc criteria, own-fold
gradients) and next to soft prediction: the pair must fit no worse than the
constant model and stay within twice the worse of the two settings alone."""
import json

import numpy as np
import pytest

import korvane

ROUNDS = 60


def make(task, seed):
    """1200 rows: four numeric columns and two integer code columns whose
    categories carry part of the signal; split 60/20/20."""
    rng = np.random.default_rng(seed)
    n = 1200
    x = rng.normal(size=(n, 4))
    c1 = rng.integers(0, 8, size=n)
    c2 = rng.integers(0, 6, size=n)
    e1 = np.linspace(-0.6, 0.6, 8)[rng.permutation(8)]
    e2 = np.linspace(-0.4, 0.4, 6)[rng.permutation(6)]
    f = 0.5 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] + e1[c1] + e2[c2]
    if task == "poisson":
        y = rng.poisson(np.exp(f + 0.7))
    elif task == "regression":
        y = 50.0 * f + 150.0 + 20.0 * rng.normal(size=n)
    elif task == "binary":
        y = (f + 0.5 * rng.normal(size=n) > 0).astype(int)
    else:
        y = np.argmax(np.outer(f, np.arange(4) - 1.5) + 0.5 * rng.normal(size=(n, 4)), axis=1)
    x = np.column_stack([x, c1, c2]).astype(np.float64)
    y = y.astype(np.float64)
    a, b = int(0.6 * n), int(0.8 * n)
    return (x[:a], y[:a]), (x[a:b], y[a:b]), (x[b:], y[b:])


def loss(task, y, pred):
    if task == "poisson":
        mu = np.maximum(pred, 1e-12)
        term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
        return float(np.mean(2.0 * (term - (y - mu))))
    if task == "regression":
        return float(np.sqrt(np.mean((pred - y) ** 2)))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -pred, pred))))
    z = np.asarray(pred).reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


def constant_loss(task, ytr, yte):
    if task == "multiclass":
        prior = np.bincount(ytr.astype(int), minlength=4) / len(ytr)
        return loss(task, yte, np.tile(np.log(np.maximum(prior, 1e-15)), len(yte)))
    if task == "binary":
        p = ytr.mean()
        return loss(task, yte, np.full(len(yte), np.log(p / (1 - p))))
    return loss(task, yte, np.full(len(yte), ytr.mean()))


def fitted_loss(task, parts, settings, cat):
    (xtr, ytr), (xev, yev), (xte, yte) = parts
    kw = dict(task=task, learning_rate=0.1, seed=7, **settings)
    if cat:
        kw["cat_features"] = [False] * 4 + [True, True]
    m = korvane.KorvaneModel(**kw)
    m.fit(xtr, ytr, ROUNDS, eval_x=xev, eval_y=yev)
    pred = np.asarray(m.predict(xte))
    assert np.all(np.isfinite(pred))
    return loss(task, yte, pred)


LOOKUP = dict(cat_lookup_smooth=10.0)

# (task, first setting, second setting, code columns categorical)
CASES = [
    ("poisson", dict(split_criterion="rank"), LOOKUP, True),
    ("poisson", dict(split_criterion="sign"), LOOKUP, True),
    ("regression", dict(split_criterion="rank"), LOOKUP, True),
    ("binary", dict(split_criterion="rank"), LOOKUP, True),
    ("binary", dict(split_criterion="auc"), LOOKUP, True),
    ("poisson", dict(fold_ordered=4), LOOKUP, True),
    ("poisson", dict(fold_ordered=4, grow_policy="lossguide"), LOOKUP, True),
    ("regression", dict(fold_ordered=4), LOOKUP, True),
    ("multiclass", dict(fold_ordered=4), LOOKUP, True),
    ("binary", dict(soft_predict_bandwidth=0.5), LOOKUP, True),
    ("poisson", dict(split_criterion="rank"), dict(hierarchical_shrinkage=10.0), False),
    ("poisson", dict(split_criterion="rank"), dict(hierarchical_shrinkage=1.0), False),
    ("regression", dict(split_criterion="sign"), dict(hierarchical_shrinkage=10.0), False),
]


@pytest.mark.parametrize("task,first,second,cat", CASES,
                         ids=[f"{t}-" + "-".join(f"{k}={v}" for k, v in {**a, **b}.items()) for t, a, b, _ in CASES])
def test_pair_no_worse_than_constant_and_its_singles(task, first, second, cat):
    parts = make(task, seed=3)
    both = fitted_loss(task, parts, {**first, **second}, cat)
    worse_single = max(fitted_loss(task, parts, first, cat), fitted_loss(task, parts, second, cat))
    constant = constant_loss(task, parts[0][1], parts[2][1])
    assert both < constant, (both, constant)
    assert both <= 2.0 * worse_single, (both, worse_single)


def test_soft_prediction_reads_the_lookup_cells():
    # Depth 0: a single lookup leaf per tree, so no split blends and the
    # soft prediction must equal the hard one, categories included.
    (xtr, ytr), _, (xte, _) = make("regression", seed=5)
    kw = dict(max_depth=0, cat_lookup_smooth=2.0, cat_features=[False] * 4 + [True, True], seed=7)
    hard = korvane.KorvaneModel(**kw)
    hard.fit(xtr, ytr, 20)
    soft = korvane.KorvaneModel(soft_predict_bandwidth=0.5, **kw)
    soft.fit(xtr, ytr, 20)
    p_hard = np.asarray(hard.predict(xte))
    assert np.ptp(p_hard) > 1.0  # the lookups separate the categories
    np.testing.assert_allclose(np.asarray(soft.predict(xte)), p_hard, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("criterion", ["rank", "sign"])
def test_lookup_cells_step_on_the_gradients_under_a_rank_criterion(tmp_path, criterion):
    # One leaf: the split search sees ranks or signs, but the leaf value and
    # its cells are Newton steps on the squared-error gradients.
    rng = np.random.default_rng(4)
    n = 300
    cat = rng.integers(0, 6, size=n).astype(np.float64)
    y = np.array([0.0, 20.0, -10.0, 30.0, 5.0, -25.0])[cat.astype(int)] + rng.normal(size=n)
    s, lam = 4.0, 1.0
    m = korvane.KorvaneModel(max_depth=0, cat_lookup_smooth=s, lambda_reg=lam, min_child_weight=1.0,
                             split_criterion=criterion, cat_features=[True])
    m.fit(cat[:, None], y, 1)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    d = json.loads(path.read_text())["model"]
    tree = d["trees"][0]
    lookup = tree["cat_lookups"][0]
    assert lookup is not None
    g = d["base_score"] - y
    v = tree["values"][0]
    assert v == pytest.approx(-g.sum() / (n + lam), rel=1e-12)
    bins = np.array(d["binned"]["cll_hash_bins"][:n])
    want = []
    for c in range(len(lookup["bin_values"])):
        Gc, Hc = g[bins == c].sum(), float((bins == c).sum())  # unit hessians
        want.append((v * s - Hc * (Gc / (lam + Hc))) / (s + Hc) if Hc >= 1.0 else v)
    np.testing.assert_allclose(lookup["bin_values"], want, rtol=1e-12)
    assert lookup["default_value"] == pytest.approx(v, rel=1e-12)
