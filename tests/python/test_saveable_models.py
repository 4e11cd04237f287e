"""A fit whose model no file can hold has failed: every fit either refuses,
naming what to change, or gives a model that save_model writes. The
refusal leaves the model as it was. Also what the refusals of non-finite
outputs name: the setting at fault, or the starting margins."""
import re

import numpy as np
import pytest

import korvane


def rank_data():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(2000, 6))
    f = x[:, 0] + 0.5 * x[:, 1]
    return x, (rng.random(2000) < 1 / (1 + np.exp(-2 * f))).astype(float)


def small_cat_data(task, seed):
    # One numeric column and two small categorical ones.
    rng = np.random.default_rng(seed)
    n = 60
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 8, n), rng.integers(0, 3, n)]).astype(float)
    counts = rng.poisson(np.exp(np.clip(x[:, 0] / 2, -3, 3))).astype(float)
    return x, (counts > 0).astype(float) if task == "binary" else counts


# Extrapolating each refit by -1e300 away from itself: internal node values
# overflow while the leaves, and so the outputs, may stay finite.
FAR_REFINE = dict(learning_rate=0.05, extra_trees=True, refine_every=2, refine_alpha=-1e300,
                  cat_features=[False, True, True], cat_lookup_smooth=4.0)


def fit_by(road, m, x, y, rounds, cat_features=(), **kw):
    if road == "fit":
        m.fit(x, y, rounds, **kw)
    else:
        m.fit_binned(korvane.KorvaneDataset(x, y, cat_features=list(cat_features)), rounds, **kw)


def assert_saves_and_loads(m, x, path):
    m.save_model(path)
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(path).predict(x), m.predict(x))


UNSAVEABLE = r"^the fitted model holds an infinite value at `([^`]+)`, which no model file can hold; "


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_a_huge_rate_with_score_splits_is_refused_and_keeps_the_model(road, tmp_path):
    # Margins past the 32-bit range: a score split's threshold overflows.
    x, y = rank_data()
    m = korvane.KorvaneModel(task="rank", learning_rate=1e300, self_score_splits=True)
    fit_by(road, m, x, y, 3)
    before = m.predict(x)
    with pytest.raises(ValueError, match=UNSAVEABLE + r"lower learning_rate \(got 1e\+300\) or rescale y$") as e:
        fit_by(road, m, x, y, 30)
    assert re.match(UNSAVEABLE, str(e.value)).group(1) == "trees[3].oblique_thresholds[0]"
    assert m.n_trees() == 3
    np.testing.assert_array_equal(m.predict(x), before)
    assert_saves_and_loads(m, x, str(tmp_path / "m.json"))


# (task, seed): models that trained with finite outputs but held an
# infinite value, and one (binary 21) whose training scores overflowed.
FAR_REFINE_CASES = [("poisson", 21), ("poisson", 57), ("regression", 0), ("regression", 59),
                    ("binary", 10), ("binary", 44), ("binary", 21)]


@pytest.mark.parametrize("task,seed", FAR_REFINE_CASES)
def test_a_negative_refine_alpha_is_refused_by_name_and_keeps_the_model(task, seed, tmp_path):
    x, y = small_cat_data(task, seed)
    m = korvane.KorvaneModel(task=task, seed=seed, **FAR_REFINE)
    m.fit(x, y, 1)  # one round: no sweep has run yet
    before = m.predict(x)
    for road in ("fit", "fit_binned"):
        with pytest.raises(ValueError, match=r"; raise refine_alpha to 0 or more \(got -1e\+300\), "
                                             r"lower learning_rate \(got 0\.05\) or rescale y$"):
            fit_by(road, m, x, y, 8, FAR_REFINE["cat_features"])
        assert m.n_trees() == 1
        np.testing.assert_array_equal(m.predict(x), before)
    assert_saves_and_loads(m, x, str(tmp_path / "m.json"))


@pytest.mark.parametrize("task", ["poisson", "regression", "binary"])
@pytest.mark.parametrize("alpha", [-1e300, -3.0, 0.5])
def test_every_seed_refuses_or_saves(task, alpha, tmp_path):
    path = str(tmp_path / "m.json")
    for seed in range(60):
        x, y = small_cat_data(task, seed)
        m = korvane.KorvaneModel(task=task, seed=seed, **dict(FAR_REFINE, refine_alpha=alpha))
        try:
            m.fit(x, y, 8)
        except ValueError as e:
            assert alpha < 0 and "raise refine_alpha" in str(e), (seed, str(e))
            continue
        assert_saves_and_loads(m, x, path)


def test_a_negative_refine_alpha_is_named_only_where_a_pass_steps_by_it():
    # Without refine_every the single-output passes take their own step and
    # ignore refine_alpha: the refusal of a huge rate does not name it.
    x, y = small_cat_data("regression", 0)
    m = korvane.KorvaneModel(learning_rate=1e308, refine_alpha=-1.0, n_refine=1)
    with pytest.raises(ValueError) as e:
        m.fit(x, y, 5)
    assert "refine_alpha" not in str(e.value) and "lower learning_rate (got 1e+308)" in str(e.value)
    # The multiclass n_refine passes step by it.
    m = korvane.KorvaneModel(task="multiclass", learning_rate=1e308, refine_alpha=-1.0, n_refine=1)
    with pytest.raises(ValueError, match=r"raise refine_alpha to 0 or more \(got -1\.0\), "):
        m.fit(x, np.arange(60) % 3.0, 5)


FAR = r"start the margins \(init_score\) nearer the labels' level \(row (\d+) starts at ([^;]+); the level is "


OVERFLOW = r"^poisson predictions overflow at row \d+ \(margin [0-9.e+]+\); "


# A squared-error start that far is refused before training: its gradient
# sums would overflow in the first split search.
SPLIT_SUMS = r"^init_score holds (\S+) at row (\d+), more than the split sums can hold: .+; "
FAR_CURE = FAR + r".+\), lower learning_rate \(got 0\.3\) or rescale y$"


@pytest.mark.parametrize("task,start,text", [
    ("regression", 1.7e308, SPLIT_SUMS),
    ("regression", -1.7e308, SPLIT_SUMS),
    # exp of the start alone, or just past it, overflows.
    ("poisson", 720.0, OVERFLOW),
    ("poisson", 1e300, OVERFLOW),
], ids=["regression-high", "regression-low", "poisson-720", "poisson-1e300"])
@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_a_start_far_off_the_level_is_named(task, start, text, road):
    x, y = small_cat_data(task, 3)
    m = korvane.KorvaneModel(task=task)
    init = np.zeros(len(y))
    init[7:] = start
    pattern = text + "start the margins nearer the labels$" if text is SPLIT_SUMS else text + FAR_CURE
    with pytest.raises(ValueError, match=pattern) as e:
        fit_by(road, m, x, y, 10, init_score=init)
    if text is SPLIT_SUMS:
        value, row = re.search(SPLIT_SUMS, str(e.value)).groups()
    else:
        row, value = re.search(FAR, str(e.value)).groups()
    assert int(row) >= 7 and float(value) == start


def test_a_start_at_the_level_is_not_named():
    # The same overflow from a huge rate, started at the labels' level.
    x, y = small_cat_data("regression", 3)
    m = korvane.KorvaneModel(learning_rate=1e308)
    with pytest.raises(ValueError, match=r"^training scores became non-finite at row \d+; "
                                         r"lower learning_rate \(got 1e\+308\) or rescale y$"):
        m.fit(x, y, 5, init_score=np.full(len(y), y.mean()))


def test_an_overflowing_interaction_product_is_refused_by_name():
    # Columns of x near 1e160: their product, an automatic feature, is
    # infinite, and so is a bin edge of its column.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    y = x[:, 0] * x[:, 1]
    x[:, :2] *= 1e160
    m = korvane.KorvaneModel(auto_interactions=True)
    with pytest.raises(ValueError, match=UNSAVEABLE + r"the auto_interactions product of columns 0 and 1 of x "
                                                      r"overflows; rescale x$"):
        m.fit(x, y, 5)
    with pytest.raises(RuntimeError, match="not trained"):
        m.predict(x)
    m.fit(x / 1e160, y, 5)
    assert np.isfinite(m.predict(x / 1e160)).all()
