"""Category codes at fit and at prediction: one truncation rule on both
sides, and the route of a code the model never saw."""
import numpy as np
import pytest

import korvane

LEVELS = 10


def coded(n=1500, seed=0, fractional=False):
    """Ten levels with their own effects on a binary label. `fractional`
    writes half the rows of each level as code + 0.5 (the same level once
    truncated); negative codes are not used, -0.5 truncates to 0 as well."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, LEVELS, n)
    effect = np.linspace(-2.0, 2.0, LEVELS)[rng.permutation(LEVELS)]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-effect[level]))).astype(np.float64)
    code = level.astype(np.float64)
    if fractional:
        code = code + 0.5 * (rng.random(n) < 0.5)
    return np.column_stack([code, rng.normal(size=n)]), y


SETTINGS = dict(task="binary", num_bins=32, max_depth=3, learning_rate=0.3, cat_features=[True, False])


def trained(x, y, road, rounds=15, **kw):
    settings = {**SETTINGS, **kw}
    m = korvane.KorvaneModel(**settings)
    if road == "fit":
        m.fit(x, y, rounds)
    else:
        ds = korvane.KorvaneDataset(x, y, cat_features=settings["cat_features"], num_bins=settings["num_bins"],
                                    max_cat_bins=settings.get("max_cat_bins", 0))
        m.fit_binned(ds, rounds)
    return m


def rows_with(codes):
    return np.column_stack([np.asarray(codes, dtype=np.float64), np.zeros(len(codes))])


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("fractional", [False, True], ids=["integer codes", "codes with halves"])
def test_codes_truncate_alike_at_fit_and_at_prediction(road, fractional):
    x, y = coded(fractional=fractional)
    m = trained(x, y, road)
    # Each fractional code predicts as its truncated code, whichever codes
    # training saw; -0.5 truncates toward zero, to 0.
    np.testing.assert_array_equal(m.predict(rows_with([3.5, 3.9, 7.25, -0.5])),
                                  m.predict(rows_with([3.0, 3.0, 7.0, 0.0])))
    # Training on halves is training on their truncated codes: the same model.
    integer = trained(np.column_stack([np.trunc(x[:, 0]), x[:, 1]]), y, road)
    probe = rows_with(np.arange(-1.0, LEVELS + 1, 0.5))
    np.testing.assert_array_equal(m.predict(probe), integer.predict(probe))
    np.testing.assert_array_equal(m.predict(x), integer.predict(x))


def fifty_levels(n=3000, seed=1):
    """One categorical column of 50 levels, base rate about 0.45."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 50, n)
    effect = rng.normal(size=50) - 0.2
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-effect[level]))).astype(np.float64)
    return level.astype(np.float64)[:, None], y


# Infinite codes too: prediction takes them, as codes no training row had.
UNSEEN = [50.0, 999.0, -1.0, np.inf, -np.inf, np.nan]


@pytest.mark.parametrize("kw", [
    {}, {"grow_policy": "leafwise", "max_leaves": 8}, {"grow_policy": "adaptive"}, {"extra_trees": True},
    {"max_depth": 6}, {"grow_policy": "oblivious"}, {"grow_policy": "trunk1_balanced"}, {"honest": True},
], ids=["depthwise", "leafwise", "adaptive", "extra_trees", "deep", "oblivious", "trunk1", "honest"])
def test_unseen_codes_take_the_missing_route_inside_the_seen_range(kw):
    x, y = fifty_levels()
    m = korvane.KorvaneModel(task="binary", cat_features=[True], seed=0, **kw)
    m.fit(x, y, 60)
    seen = np.asarray(m.predict(np.arange(50.0)[:, None]))
    unseen = np.asarray(m.predict(np.array(UNSEEN)[:, None]))
    # Codes no training row had route as missing values do (NaN is the last).
    np.testing.assert_array_equal(unseen, np.full(len(UNSEEN), unseen[-1]))
    # That route is no far end of the splits: inside the range of the seen
    # levels, and near the base rate rather than beyond every level.
    assert seen.min() < unseen[0] < seen.max()
    p = 1.0 / (1.0 + np.exp(-unseen[0]))
    assert abs(p - y.mean()) < 0.25


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_unseen_codes_take_the_overflow_route_where_the_column_has_one(road):
    # 50 levels, 10 kept: the 40 others trained in the overflow level, where
    # an unseen code goes too; NaN keeps the missing route.
    x, y = fifty_levels()
    m = trained(np.column_stack([x[:, 0], np.zeros(len(x))]), y, road, max_cat_bins=10)
    levels, counts = np.unique(x[:, 0], return_counts=True)
    unkept = levels[sorted(range(len(levels)), key=lambda i: (-counts[i], levels[i]))[10]]
    expected = m.predict(rows_with([unkept] * 5))
    np.testing.assert_array_equal(m.predict(rows_with([50.0, 999.0, -1.0, np.inf, -np.inf])), expected)


@pytest.mark.parametrize("kw", [{}, {"multi_output_tree": True}], ids=["per-class trees", "vector leaves"])
def test_unseen_codes_of_a_multiclass_model_stay_inside_the_seen_range(kw):
    rng = np.random.default_rng(2)
    level = rng.integers(0, 20, 1500)
    y = ((level % 3) + (rng.random(1500) < 0.3)) % 3
    m = korvane.KorvaneModel(task="multiclass", cat_features=[True], max_depth=2, seed=0, **kw)
    m.fit(level.astype(np.float64)[:, None], y.astype(np.float64), 20)
    seen = np.asarray(m.predict(np.arange(20.0)[:, None])).reshape(-1, 3)
    unseen = np.asarray(m.predict(np.array([[20.0], [-3.0], [np.inf], [np.nan]]))).reshape(-1, 3)
    np.testing.assert_array_equal(unseen, np.tile(unseen[-1], (4, 1)))
    assert np.all(seen.min(axis=0) < unseen[0]) and np.all(unseen[0] < seen.max(axis=0))
