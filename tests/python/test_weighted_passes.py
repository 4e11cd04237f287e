"""Sample weights reach every pass that reads the labels outside the
rounds' own gradients: the derived features (fold evidence and its
residual run, interactions, virtual features), the ordered target
statistics, the supervised bins, the transformed split criteria, the rank
mix and the "rank" task's pairs, the estimated Huber threshold and ordered
boosting's out-of-sample blend. Half the rows weigh 0 and
carry garbage labels; the model must be the one their true labels give."""
import numpy as np
import pytest

import korvane
from model_files import load, saved

CAT = [False, False, False, True, True]


def rows(task, n=500, seed=0):
    """Three numeric columns (one product effect), two categorical ones (one
    with level effects), and a 0/1 weight per row."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=(n, 3)), rng.integers(0, 8, n), rng.integers(0, 5, n)]).astype(float)
    level = np.array([0.0, 0.8, -0.5, 1.2, 0.1, -1.0, 0.4, 0.9])[x[:, 3].astype(int)]
    f = 2 * x[:, 0] + np.sin(2 * x[:, 1]) + x[:, 0] * x[:, 2] + level
    if task == "regression":
        y = 10 + f + 0.3 * rng.normal(size=n)
    elif task in ("binary", "rank"):
        y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)
    else:
        y = rng.poisson(np.exp(0.4 * f)).astype(float)
    w = (rng.random(n) < 0.5).astype(float)
    return x, y, w


def garbage(task, y, w):
    """The labels with every weight-0 row's replaced: shifted, flipped, scaled."""
    bad = {"regression": y + 1000.0, "binary": 1.0 - y, "rank": 1.0 - y, "poisson": 7.0 * y + 3.0}[task]
    return np.where(w == 0, bad, y)


def model(task, settings, internal, tmp_path):
    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, cat_features=CAT, **settings)
    if not internal:
        return m
    # Internal settings are switched on through a model file.
    x, y, _ = rows(task, n=60)
    m.fit(x, y, 1)
    doc = saved(m, tmp_path)
    doc["model"].update(internal)
    return load(doc, tmp_path)


# (name, constructor settings, model-file settings, tasks it acts on,
#  whether it adds derived columns, whether fit_binned runs it)
PASSES = [
    ("cat_fold_evidence", dict(cat_fold_evidence=True), {}, ("regression", "binary", "poisson"), True, False),
    ("cfe_residual_rounds", dict(cat_fold_evidence=True), dict(cfe_residual_rounds=5), ("regression", "binary"),
     True, False),
    ("auto_interactions", dict(auto_interactions=True), {}, ("regression", "binary", "poisson"), True, False),
    ("jit_ltso_enabled", dict(jit_ltso_enabled=True), {}, ("regression", "binary"), True, False),
    ("ordered_ctr", {}, dict(ordered_ctr=True), ("regression", "binary", "poisson"), True, False),
    ("supervised_bins", dict(supervised_bins=True), {}, ("regression", "binary", "poisson"), False, False),
    ("split_criterion=auc", dict(split_criterion="auc"), {}, ("binary",), False, True),
    ("split_criterion=rank", dict(split_criterion="rank"), {}, ("regression", "binary", "poisson"), False, True),
    ("split_criterion=sign", dict(split_criterion="sign"), {}, ("regression", "poisson"), False, True),
    ("rank_mix_alpha", dict(rank_mix_alpha=0.5), {}, ("binary",), False, True),
    ("ordered_boost+subsample", dict(ordered_boost=True, subsample_rate=0.7), {}, ("regression", "binary", "poisson"),
     False, True),
    ("huber_delta=-1", dict(huber_delta=-1.0), {}, ("regression",), False, True),
    # The "rank" task's pointwise pairs: a row of weight 0 is no partner.
    ("rank pairs", {}, {}, ("rank",), False, True),
]
CASES = [pytest.param(name, s, i, task, derived, road, id=f"{name}-{task}-{road}")
         for name, s, i, tasks, derived, binned in PASSES
         for task in tasks
         for road in (("fit", "fit_binned") if binned else ("fit",))]


def train(m, road, x, y, w, rounds=25):
    if road == "fit":
        m.fit(x, y, rounds, sample_weight=w)
    else:
        m.fit_binned(korvane.KorvaneDataset(x, y, cat_features=CAT), rounds, sample_weight=w)
    return m


@pytest.mark.parametrize("name,settings,internal,task,derived,road", CASES)
def test_weight_zero_rows_change_nothing(name, settings, internal, task, derived, road, tmp_path):
    x, y, w = rows(task)
    xte = rows(task, n=200, seed=1)[0]
    true = train(model(task, settings, internal, tmp_path), road, x, y, w)
    bad = train(model(task, settings, internal, tmp_path), road, x, garbage(task, y, w), w)
    np.testing.assert_allclose(bad.predict(xte), true.predict(xte), rtol=0, atol=1e-9)
    # The pass acted: it added columns, or its model is not the plain one.
    if derived:
        assert len(true.feature_split_counts()) > x.shape[1]
    if not settings and not internal:
        return
    plain = train(korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, cat_features=CAT), road, x, y, w)
    assert not np.array_equal(true.predict(xte), plain.predict(xte))
