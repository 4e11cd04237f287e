"""Category codes at fit and at prediction: one truncation rule on both
sides, and the route of a code the model never saw."""
import json
import re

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
    codes = [50.0, 999.0, -1.0, np.inf, -np.inf] + WIDE_CODES
    expected = m.predict(rows_with([unkept] * len(codes)))
    np.testing.assert_array_equal(m.predict(rows_with(codes)), expected)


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


# Codes whose 64-bit keys would saturate: every code at or past 2^63 would
# share one level, and every code at or below -2^63 the missing values' key.
WIDE_CODES = [2.0 ** 63, 1e19, 1e300, -(2.0 ** 63), -1e19, -1e300]
# The codes next to the bounds keep keys of their own.
EDGE_CODES = [np.nextafter(2.0 ** 63, 0.0), np.nextafter(-(2.0 ** 63), 0.0)]


def wide_refusal(what, row):
    return (f"^{what} holds the category code (\\S+) at row {row}, column 0, outside the 64-bit range of codes "
            r"\(truncated, a code must lie strictly between -2\^63 and 2\^63\)$")


@pytest.mark.parametrize("code", WIDE_CODES)
@pytest.mark.parametrize("where", ["fit x", "fit eval_x", "dataset x", "dataset eval_x"])
def test_codes_outside_the_64_bit_range_are_refused(code, where):
    x, y = coded()
    m = trained(x, y, "fit")
    before = m.predict(x)
    wide = x.copy()
    wide[37, 0] = code
    what = where.split()[1]
    train_x, eval_x = (wide, x) if what == "x" else (x, wide)
    with pytest.raises(ValueError, match=wide_refusal(what, 37)) as refused:
        if where.startswith("fit"):
            m.fit(train_x, y, 5, eval_x=eval_x, eval_y=y)
        else:
            korvane.KorvaneDataset(train_x, y, cat_features=[True, False], eval_x=eval_x, eval_y=y)
    assert float(re.match(wide_refusal(what, 37), str(refused.value)).group(1)) == code
    np.testing.assert_array_equal(m.predict(x), before)
    # A numeric column takes the same value.
    korvane.KorvaneModel(num_bins=32).fit(wide, y, 2)
    korvane.KorvaneDataset(wide, y)


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_codes_next_to_the_64_bit_bounds_are_levels_of_their_own(road):
    # Ten levels: the two codes next to the bounds replace the largest and
    # the smallest, and the model equals the one on the small codes, level
    # for level.
    x, y = coded()
    edge = x.copy()
    for level, code in zip([LEVELS - 1, 0], EDGE_CODES):
        edge[x[:, 0] == level, 0] = code
    small, big = trained(x, y, road), trained(edge, y, road)
    np.testing.assert_array_equal(big.predict(edge), small.predict(x))


def test_codes_outside_the_range_predict_as_codes_training_never_saw():
    # As an infinite code does: the missing route here (or the overflow
    # level where the column has one, see the tests above).
    x, y = fifty_levels()
    m = korvane.KorvaneModel(task="binary", cat_features=[True], seed=0)
    m.fit(x, y, 30)
    unseen = np.asarray(m.predict(np.array([np.nan, np.inf, -np.inf] + WIDE_CODES)[:, None]))
    np.testing.assert_array_equal(unseen, np.full(len(unseen), unseen[0]))


def test_a_model_file_holding_the_saturated_level_predicts_as_before(tmp_path):
    # Such files came from training on codes past 2^63, all merged into the
    # level 2^63: each of those codes (and +inf) still takes that level.
    x, y = coded()
    m = trained(x, y, "fit")
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    levels = doc["model"]["binned"]["bin_edges"][0]
    assert levels[-1] == LEVELS - 1
    levels[-1] = 2.0 ** 63
    path.write_text(json.dumps(doc))
    old = korvane.KorvaneModel.load_model(str(path))
    top = m.predict(rows_with([LEVELS - 1.0]))
    np.testing.assert_array_equal(old.predict(rows_with([2.0 ** 63, 1e19, 1e300, np.inf])), np.repeat(top, 4))
    np.testing.assert_array_equal(old.predict(rows_with(np.arange(LEVELS - 1.0))),
                                  m.predict(rows_with(np.arange(LEVELS - 1.0))))
