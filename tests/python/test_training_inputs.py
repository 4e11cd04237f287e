"""Training inputs that would make a silently wrong model: non-finite labels,
starting scores and settings, labels outside the task's range, and a
categorical column whose unkept levels must predict as they were trained."""
import inspect
import json
import math
import re

import numpy as np
import pytest

import korvane

BINS = 16
NAN, INF = float("nan"), float("inf")


def make_data(task, n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    s = x[:, 0] - x[:, 1]
    y = {"regression": s, "binary": (s > 0).astype(np.float64),
         "poisson": np.round(np.exp(s / 2)),
         "multiclass": np.digitize(s, [-0.5, 0.5]).astype(np.float64)}[task]
    return x, y


def with_value(v, row, value):
    v = v.copy()
    v[row] = value
    return v


def with_cell(x, row, col, value):
    x = x.copy()
    x[row, col] = value
    return x


X, Y = make_data("regression")
XB, YB = make_data("binary")
XP, YP = make_data("poisson")
XM, YM = make_data("multiclass")
Z = np.zeros(len(Y))



def split_sums(head, values, cure):
    return (head + ", more than the split sums can hold: " + values + " up to about 6.7e+153 in size fit these "
            "rows (each sum must stay within 6.7e+153); " + cure)


POISSON_CAP = ("y holds {} at row {}, more than the poisson mean can reach: labels up to 1e+15 in size fit (the "
               "mean is held within it); rescale y")


# (task, the fit's arguments, the refusal). Each starts from a valid call
# with an evaluation set.
REFUSALS = [
    ("regression", {"y": with_value(Y, 7, NAN)}, "y holds a non-finite value at row 7"),
    ("regression", {"y": with_value(Y, 0, INF)}, "y holds a non-finite value at row 0"),
    ("binary", {"y": with_value(YB, 199, -INF)}, "y holds a non-finite value at row 199"),
    ("regression", {"eval_y": with_value(Y, 3, NAN)}, "eval_y holds a non-finite value at row 3"),
    ("regression", {"init_score": with_value(Z, 11, NAN)}, "init_score holds a non-finite value at row 11"),
    ("poisson", {"y": YP, "init_score": with_value(Z, 5, INF)}, "init_score holds a non-finite value at row 5"),
    ("regression", {"init_score": Z, "eval_init_score": with_value(Z, 2, -INF)},
     "eval_init_score holds a non-finite value at row 2"),
    ("binary", {"y": with_value(YB, 4, 2.0)}, "binary labels must lie in [0, 1]; row 4 holds 2.0"),
    ("binary", {"y": with_value(YB, 9, -0.25)}, "binary labels must lie in [0, 1]; row 9 holds -0.25"),
    ("poisson", {"y": with_value(YP, 6, -1.0)}, "poisson labels must be non-negative; row 6 holds -1.0"),
    # A non-finite label is named as such before its range is judged.
    ("poisson", {"y": with_value(YP, 1, -INF)}, "y holds a non-finite value at row 1"),
    # An infinite class number names no class (NaN and negatives are class 0).
    ("multiclass", {"y": with_value(YM, 7, INF)}, "multiclass labels must be class numbers; row 7 holds inf"),
    ("multiclass", {"y": with_value(with_value(YM, 3, NAN), 150, -INF)},
     "multiclass labels must be class numbers; row 150 holds -inf"),
    # Infinite cells would become bin edges no model file can hold.
    ("regression", {"x": with_cell(X, 12, 2, INF)}, "x holds an infinite value at row 12, column 2"),
    ("binary", {"x": with_cell(with_cell(XB, 30, 1, NAN), 199, 0, -INF)},
     "x holds an infinite value at row 199, column 0"),
    ("poisson", {"eval_x": with_cell(XP, 0, 1, -INF)}, "eval_x holds an infinite value at row 0, column 1"),
    ("multiclass", {"eval_x": with_cell(X, 5, 0, INF)}, "eval_x holds an infinite value at row 5, column 0"),
    # Sizes whose gradient sums a split gain cannot square.
    ("regression", {"y": with_value(Y, 7, 1e160)}, split_sums("y holds 1e+160 at row 7", "labels", "rescale y")),
    # Poisson labels past the mean the derivatives reach, with weights too.
    ("poisson", {"y": with_value(YP, 3, 1e300)}, POISSON_CAP.format("1e+300", 3)),
    ("poisson", {"y": with_value(YP, 8, 1.5e15), "sample_weight": np.full(len(YP), 0.5)},
     POISSON_CAP.format("1.5e+15", 8)),
    ("regression", {"init_score": with_value(Z, 11, -1e160)},
     split_sums("init_score holds -1e+160 at row 11", "starting margins", "start the margins nearer the labels")),
    ("binary", {"sample_weight": with_value(np.ones(len(YB)), 5, 1e160)},
     split_sums("sample_weight holds 1e+160 at row 5", "weights", "rescale sample_weight")),
]


def fitted(task, **kw):
    x, y = make_data(task)
    m = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, **kw)
    m.fit(x, y, 4)
    return m


def fit_call(m, task, changes):
    x, y = make_data(task)
    args = {"x": x, "y": y, "n_rounds": 5, "eval_x": x, "eval_y": y}
    args.update(changes)
    if "eval_y" in changes and "y" not in changes:
        args["eval_y"] = changes["eval_y"]
    return lambda: m.fit(**args)


@pytest.mark.parametrize("task,changes,text", REFUSALS)
def test_fit_refuses_and_leaves_the_model_unchanged(task, changes, text):
    m = fitted(task)
    x, _ = make_data(task)
    before, trees = m.predict(x), m.n_trees()
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        fit_call(m, task, changes)()
    assert m.n_trees() == trees
    np.testing.assert_array_equal(m.predict(x), before)


@pytest.mark.parametrize("task,changes,text",
                         [c for c in REFUSALS if not {"eval_init_score", "x", "eval_x"} & set(c[1])])
def test_fit_binned_refuses_the_same(task, changes, text):
    x, y = make_data(task)
    y = changes.get("y", y)
    eval_y = changes.get("eval_y", y if "y" not in changes else make_data(task)[1])
    m = fitted(task)
    before = m.predict(x)
    ds = korvane.KorvaneDataset(x, y, num_bins=BINS, eval_x=x, eval_y=eval_y)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        m.fit_binned(ds, 5, init_score=changes.get("init_score"), sample_weight=changes.get("sample_weight"))
    np.testing.assert_array_equal(m.predict(x), before)


# (task, a setting of the wrong length, the refusal). The data have three
# columns, and three classes for "multiclass".
LENGTHS = [
    ("regression", {"cat_features": [True, False]}, "cat_features has 2 entries but x has 3 columns"),
    ("binary", {"cat_features": [False] * 4}, "cat_features has 4 entries but x has 3 columns"),
    ("regression", {"monotone_constraints": [1]}, "monotone_constraints has 1 entry but x has 3 columns"),
    ("multiclass", {"monotone_constraints": [1, 0, 0, -1]}, "monotone_constraints has 4 entries but x has 3 columns"),
    ("poisson", {"feature_gain_prior": [2.0, 1.0]}, "feature_gain_prior has 2 entries but x has 3 columns"),
    ("binary", {"class_weights": [1.0, 2.0, 3.0]},
     'class_weights has 3 entries but "binary" has 2 classes (negative, positive)'),
    ("binary", {"class_weights": [2.0]}, 'class_weights has 1 entry but "binary" has 2 classes (negative, positive)'),
    ("multiclass", {"class_weights": [1.0, 2.0]}, "class_weights has 2 entries but the labels have 3 classes"),
    ("multiclass", {"class_weights": [1.0] * 4}, "class_weights has 4 entries but the labels have 3 classes"),
    ("regression", {"class_weights": [1.0, 2.0]},
     'class_weights has 2 entries but task "regression" has no classes (only "binary" and "multiclass" read it)'),
    ("poisson", {"class_weights": [1.0, 1.0]},
     'class_weights has 2 entries but task "poisson" has no classes (only "binary" and "multiclass" read it)'),
]


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("task,settings,text", LENGTHS)
def test_settings_of_the_wrong_length_are_refused(task, settings, text, road):
    if road == "fit_binned" and "cat_features" in settings:
        pytest.skip("the dataset's own cat_features decide there, checked against the model's")
    x, y = make_data(task)
    refused = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, **settings)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        if road == "fit":
            refused.fit(x, y, 3)
        else:
            refused.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 3)
    # Refused before any training: the model stays untrained.
    with pytest.raises(RuntimeError, match="^Model not trained yet"):
        refused.predict(x)


@pytest.mark.parametrize("task,settings", [
    ("regression", {"cat_features": [False, False, True], "monotone_constraints": [1, 0, 0],
                    "feature_gain_prior": [2.0, 1.0, 1.0]}),
    ("binary", {"class_weights": [1.0, 2.0]}),
    ("multiclass", {"class_weights": [1.0, 2.0, 0.5]}),
    ("poisson", {"cat_features": [], "class_weights": []}),
])
def test_settings_of_the_right_length_train(task, settings):
    x, y = make_data(task)
    m = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, **settings)
    m.fit(x, y, 3)
    assert m.n_trees() > 0


WEIGHT_ENTRY = "; weights must be finite and non-negative"
NO_ROW_WEIGHS = "; at least one row's weight must be positive"
# Labels of "multiclass" without a row of class 0 (K stays 3).
YM_NO_0 = np.where(YM == 0, 1.0, YM)

# (task, class_weights, the fit's changes, the refusal): checked as sample
# weights are, by class and value.
CLASS_WEIGHT_REFUSALS = [
    ("binary", [0.0, NAN], {}, "class_weights entry 1 is nan" + WEIGHT_ENTRY),
    ("binary", [-1.0, 1.0], {}, "class_weights entry 0 is -1.0" + WEIGHT_ENTRY),
    ("binary", [1.0, INF], {}, "class_weights entry 1 is inf" + WEIGHT_ENTRY),
    ("binary", [0.0, 0.0], {}, "class_weights is 0 for every class; at least one weight must be positive"),
    ("binary", [1.0, 0.0], {"y": np.ones(len(YB))}, "class_weights is 0 for every class of y" + NO_ROW_WEIGHS),
    ("binary", [0.0, 1.0], {"sample_weight": 1.0 - YB}, "class_weights and sample_weight weigh every row 0" +
     NO_ROW_WEIGHS),
    ("multiclass", [-1.0, 1.0, 1.0], {}, "class_weights entry 0 is -1.0" + WEIGHT_ENTRY),
    ("multiclass", [NAN, 1.0, 1.0], {}, "class_weights entry 0 is nan" + WEIGHT_ENTRY),
    # Named by its class before the settings' finiteness is judged.
    ("multiclass", [INF, 1.0, 1.0], {}, "class_weights entry 0 is inf" + WEIGHT_ENTRY),
    ("multiclass", [1.0, 1.0, -INF], {}, "class_weights entry 2 is -inf" + WEIGHT_ENTRY),
    ("multiclass", [0.0, 0.0, 0.0], {}, "class_weights is 0 for every class; at least one weight must be positive"),
    ("multiclass", [5.0, 0.0, 0.0], {"y": YM_NO_0}, "class_weights is 0 for every class of y" + NO_ROW_WEIGHS),
]


def refit_with_class_weights(task, class_weights, tmp_path):
    """A fitted model whose saved class weights are replaced: the model a
    refused fit must leave as it was."""
    m = fitted(task, class_weights=[1.0, 2.0, 0.5][:2 if task == "binary" else 3])
    path = tmp_path / "weights.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["class_weights"] = [None if math.isnan(v) else v for v in class_weights]
    if any(math.isinf(v) for v in class_weights):
        return None  # no model file holds an infinity
    path.write_text(json.dumps(doc))
    return korvane.KorvaneModel.load_model(str(path))


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("task,class_weights,changes,text", CLASS_WEIGHT_REFUSALS)
def test_bad_class_weights_are_refused_by_class(task, class_weights, changes, text, road, tmp_path):
    x, y = make_data(task)
    y = changes.get("y", y)
    sw = changes.get("sample_weight")
    models = [korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, class_weights=class_weights)]
    loaded = refit_with_class_weights(task, class_weights, tmp_path)
    if loaded is not None:
        models.append(loaded)
    for m in models:
        trees = m.n_trees()
        trained = trees > 0
        before = m.predict(x) if trained else None
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            if road == "fit":
                m.fit(x, y, 3, sample_weight=sw)
            else:
                m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 3, sample_weight=sw)
        if trained:
            assert m.n_trees() == trees
            np.testing.assert_array_equal(m.predict(x), before)
        else:
            with pytest.raises(RuntimeError, match="^Model not trained yet"):
                m.predict(x)


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_a_binary_class_weighted_0_adds_nothing_as_sample_weight_0(road):
    # Rows of a class weighted 0 train as rows of sample weight 0 do: the
    # same model to the last bit (2,000 rows, 20 rounds; the weights were
    # once replaced by 1, giving the unweighted model).
    rng = np.random.default_rng(3)
    x = rng.normal(size=(2000, 3))
    y = (x[:, 0] + 0.5 * rng.normal(size=2000) > 0).astype(np.float64)

    def fit(**kw):
        sw = kw.pop("sample_weight", None)
        m = korvane.KorvaneModel(task="binary", num_bins=BINS, max_depth=3, **kw)
        if road == "fit":
            m.fit(x, y, 20, sample_weight=sw)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 20, sample_weight=sw)
        return m.predict(x)

    for c in (0, 1):
        weights = [1.0, 1.0]
        weights[c] = 0.0
        p = fit(class_weights=weights)
        np.testing.assert_array_equal(p, fit(sample_weight=(y != c).astype(np.float64)))
        assert not np.array_equal(p, fit())
        # Only the other class is left to fit: every margin leans its way.
        assert np.all(p > 0) if c == 0 else np.all(p < 0)


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_a_multiclass_class_weighted_0_is_honoured(road):
    x, y = make_data("multiclass", n=600)

    def fit(class_weights):
        m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=3, class_weights=class_weights)
        if road == "fit":
            m.fit(x, y, 20)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 20)
        return m.predict(x).reshape(len(y), 3)

    plain, zero, tiny = fit([1.0, 1.0, 1.0]), fit([1.0, 0.0, 1.0]), fit([1.0, 1e-9, 1.0])
    # Class 1's rows no longer pull toward it: its margin falls on its own rows.
    own = y == 1
    assert zero[own, 1].mean() < plain[own, 1].mean() - 1.0
    np.testing.assert_allclose(zero, tiny, rtol=0, atol=1e-6)


@pytest.mark.parametrize("changes,text", [
    ({"x": with_cell(X, 3, 1, -INF)}, "x holds an infinite value at row 3, column 1"),
    ({"eval_x": with_cell(X, 199, 2, INF)}, "eval_x holds an infinite value at row 199, column 2"),
])
def test_dataset_refuses_infinite_cells(changes, text):
    args = {"x": X, "y": Y, "eval_x": X, "eval_y": Y}
    args.update(changes)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        korvane.KorvaneDataset(args.pop("x"), args.pop("y"), num_bins=BINS, **args)


def test_missing_cells_train_and_infinite_rows_predict(tmp_path):
    # NaN stays a missing value in training; prediction takes either.
    x = with_cell(X, 4, 0, NAN)
    for road in ("fit", "fit_binned"):
        m = korvane.KorvaneModel(num_bins=BINS, max_depth=3)
        if road == "fit":
            m.fit(x, Y, 4, eval_x=x, eval_y=Y)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, Y, num_bins=BINS, eval_x=x, eval_y=Y), 4)
        rows = np.array([[INF, -INF, 0.0], [-INF, INF, NAN]])
        p = m.predict(rows)
        # An infinite value falls beyond every edge: it predicts as the
        # column's extreme finite value does.
        extreme = np.array([[1e300, -1e300, 0.0], [-1e300, 1e300, NAN]])
        np.testing.assert_array_equal(p, m.predict(extreme))
        path = str(tmp_path / (road + ".json"))
        m.save_model(path)
        np.testing.assert_array_equal(korvane.KorvaneModel.load_model(path).predict(rows), p)


def test_soft_binary_labels_and_zero_counts_are_accepted():
    x, y = make_data("binary")
    soft = np.clip(y * 0.8 + 0.1, 0.0, 1.0)
    soft[:3] = [0.0, 1.0, 0.5]
    m = korvane.KorvaneModel(task="binary", num_bins=BINS)
    m.fit(x, soft, 5)
    assert np.all(np.isfinite(m.predict(x)))
    xp, yp = make_data("poisson")
    yp[:10] = 0.0
    m = korvane.KorvaneModel(task="poisson", num_bins=BINS)
    m.fit(xp, yp, 5)
    assert np.all(np.isfinite(m.predict(xp)))


FLOAT_SETTINGS = [name for name, p in inspect.signature(korvane.KorvaneModel).parameters.items()
                  if isinstance(p.default, float)]


def test_the_sweep_covers_the_float_settings():
    assert {"learning_rate", "lambda_reg", "lambda_schedule", "huber_delta"} <= set(FLOAT_SETTINGS)


@pytest.mark.parametrize("name", FLOAT_SETTINGS)
def test_float_setting_sweep_gives_finite_outputs_or_names_it(name, tmp_path):
    # Every float setting at every extreme: the fit either yields a model
    # whose predictions on finite rows are finite and which saves and loads
    # back unchanged, or refuses naming it.
    path = str(tmp_path / "m.json")
    for task in ("regression", "binary", "poisson", "multiclass"):
        x, y = make_data(task)
        for value in (NAN, INF, -INF, 1e308):
            m = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, **{name: value})
            try:
                m.fit(x, y, 5, eval_x=x, eval_y=y)
            except ValueError as e:
                assert name in str(e), (task, value, str(e))
                continue
            p = m.predict(x)
            assert np.all(np.isfinite(p)), (task, value)
            assert np.all(np.isfinite(all_prefix_outputs(m, x))), (task, value)
            m.save_model(path)
            np.testing.assert_array_equal(korvane.KorvaneModel.load_model(path).predict(x), p)


@pytest.mark.parametrize("name,value,text", [
    ("learning_rate", NAN, "learning_rate must be finite for training (got nan)"),
    ("learning_rate", -INF, "learning_rate must be finite for training (got -inf)"),
    ("lambda_reg", NAN, "lambda_reg must be finite for training (got nan)"),
    ("lambda_schedule", INF, "lambda_schedule must be finite for training (got inf)"),
    # Infinite settings whose outputs stay finite are refused all the same:
    # the model file cannot hold them.
    ("lambda_reg", INF, "lambda_reg must be finite for training (got inf)"),
    ("huber_delta", -INF, "huber_delta must be finite for training (got -inf)"),
    ("gamma", INF, "gamma must be finite for training (got inf)"),
    ("thermal", INF, "thermal must be finite for training (got inf)"),
    ("feature_gain_prior", [1.0, -INF, 1.0], "feature_gain_prior must be finite for training (got -inf)"),
])
def test_non_finite_settings_are_refused_by_both_roads(name, value, text):
    m = fitted("regression")
    before = m.predict(X)
    refit = korvane.KorvaneModel(num_bins=BINS, max_depth=3, **{name: value})
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        refit.fit(X, Y, 3)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        refit.fit_binned(korvane.KorvaneDataset(X, Y, num_bins=BINS), 3)
    assert m.n_trees() == 4 and np.array_equal(m.predict(X), before)


def test_settings_whose_extremes_stay_finite_are_accepted(tmp_path):
    # NaN has a form in the model file (null); an infinity the constructor
    # clamps to a finite value is that value.
    path = str(tmp_path / "m.json")
    for kw in ({"lambda_schedule": NAN}, {"gamma": NAN}, {"lambda_schedule": -INF}, {"thermal": -INF},
               {"grad_momentum": INF}):
        m = korvane.KorvaneModel(num_bins=BINS, max_depth=3, **kw)
        m.fit(X, Y, 3)
        assert np.all(np.isfinite(m.predict(X))), kw
        m.save_model(path)
        np.testing.assert_array_equal(korvane.KorvaneModel.load_model(path).predict(X), m.predict(X))


def test_overflowing_training_scores_are_refused():
    m = korvane.KorvaneModel(num_bins=BINS, max_depth=3, learning_rate=1e308)
    with pytest.raises(ValueError, match=r"^training scores became non-finite at row \d+; "
                                         r"lower learning_rate \(got 1e\+308\) or rescale y$"):
        m.fit(X, Y, 5)
    with pytest.raises(RuntimeError, match="not trained"):
        m.predict(X)
    # "poisson" predicts exp(margin): a finite margin past log(DBL_MAX) is
    # an infinite prediction, refused the same way. (A leaf's upward step
    # stops at its loss's minimum, log(count / mean) at most: the rate
    # carries the margin past the limit.)
    yp = YP.copy()
    yp[3] = 1e12
    m = korvane.KorvaneModel(task="poisson", num_bins=BINS, max_depth=3, learning_rate=100.0)
    with pytest.raises(ValueError, match=r"^poisson predictions overflow at row \d+ \(margin [0-9.e+]+\); "
                                         r"lower learning_rate \(got 100\.0\) or rescale y$"):
        m.fit(XP, yp, 20)


XI = np.random.default_rng(5).integers(0, 30, size=(100, 1)).astype(np.float64)
YI = np.random.default_rng(6).integers(0, 2, size=100).astype(np.float64)
ONE_X, ONE_Y = np.array([[0.5]]), np.array([1.0])
# Label 1 makes two classes, which need two rows.
TWO_X, TWO_Y = np.array([[0.5], [0.5]]), np.array([1.0, 1.0])

# Fits whose rounds end with finite scores, but whose later passes (leaf
# splits, refinement) or whose first trees alone give non-finite outputs:
# (task, settings, x, y, rounds).
LATE_NON_FINITE = [
    ("regression", {"lambda_reg": -1.0, "n_refine": 2}, ONE_X, ONE_Y, 1),
    ("regression", {"lambda_reg": -1.0, "n_leaf_splits": 4}, ONE_X, ONE_Y, 1),
    ("multiclass", {"learning_rate": -1e30, "n_leaf_splits": 50}, TWO_X, TWO_Y, 1),
    # The full model predicts finite counts; its first tree alone overflows.
    ("poisson", {"learning_rate": 65536.0, "max_delta_step": 0.05}, XP, YP, 2),
]


@pytest.mark.parametrize("task,settings,x,y,rounds", LATE_NON_FINITE)
@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_non_finite_outputs_after_the_passes_are_refused(task, settings, x, y, rounds, road):
    m = korvane.KorvaneModel(task=task, num_bins=BINS, **settings)
    m.fit(x, y, 0)
    before = m.predict(x)
    text = r"^training outputs became non-finite at row \d+ after \d+ of \d+ trees; "
    if settings.get("lambda_reg", 0.0) < 0:
        text += r"raise lambda_reg \(got -1\.0\), "
    text += r"lower learning_rate \(got .+\) or rescale y$"
    with pytest.raises(ValueError, match=text):
        if road == "fit":
            m.fit(x, y, rounds)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), rounds)
    assert m.n_trees() == 0 and np.array_equal(m.predict(x), before)


@pytest.mark.parametrize("settings", [{"n_leaf_splits": 5}, {"n_refine": 2}])
def test_passes_after_a_huge_learning_rate_settle_on_finite_outputs(settings):
    # Their step search goes on until it settles, so the refitted leaves
    # shrink the step back into the finite range instead of leaving it.
    m = korvane.KorvaneModel(task="binary", num_bins=BINS, learning_rate=1e308, **settings)
    m.fit(XI, YI, 1)
    assert np.isfinite(m.predict(XI)).all()
    assert np.isfinite(m.predict_truncated(XI, 1)).all()


def test_the_refusal_names_the_first_bad_prefix():
    # The poisson case: the first tree alone overflows, both trees do not.
    m = korvane.KorvaneModel(task="poisson", num_bins=BINS, learning_rate=65536.0, max_delta_step=0.05)
    with pytest.raises(ValueError, match=r"after 1 of 2 trees"):
        m.fit(XP, YP, 2)
    # Without the leaf splits the single row keeps its finite label.
    m = korvane.KorvaneModel(lambda_reg=-1.0)
    m.fit(ONE_X, ONE_Y, 1)
    assert np.isfinite(m.predict(ONE_X)).all()


def test_margins_near_the_limit_are_walked_and_accepted():
    # Starting margins just under exp's range: the leaves' bound no longer
    # settles the fit, so the rows are walked; the rounds only lower the
    # margins, every output stays finite and the fit trains.
    m = korvane.KorvaneModel(task="poisson", num_bins=BINS, max_depth=3)
    start = np.full(len(YP), 699.9)
    m.fit(XP, YP, 5, init_score=start)
    assert m.n_trees() == 5
    assert np.isfinite(m.predict(XP, init_score=start)).all()
    assert np.isfinite(m.predict_checkpoints(XP, list(range(6)))).all()


def all_prefix_outputs(m, x):
    """The outputs after every number of trees, as the prediction methods offer them."""
    if m.task_name() == "multiclass":
        return np.array([m.predict_truncated(x, n) for n in range(m.n_trees() + 1)])
    return np.array(m.predict_checkpoints(x, list(range(m.n_trees() + 1))))


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_overflowing_validation_losses_are_refused(road):
    # Finite labels whose squared error overflows: no model file could
    # hold the infinite loss, so the fit is refused, not the save.
    ey = with_value(Y, 3, 1e300)
    m = fitted("regression")
    before = m.predict(X)
    text = "validation loss became infinite at round 0; rescale y and eval_y"
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        if road == "fit":
            m.fit(X, Y, 3, eval_x=X, eval_y=ey)
        else:
            m.fit_binned(korvane.KorvaneDataset(X, Y, num_bins=BINS, eval_x=X, eval_y=ey), 3)
    np.testing.assert_array_equal(m.predict(X), before)


def overflow_data(levels=300, n=6000, seed=3):
    # Levels 0-9 are frequent (half the rows), each with its own effect; the
    # 290 rare ones share one effect. Keeping 10 levels puts the rare ones in
    # the overflow bin, which a tree can then tell apart.
    rng = np.random.default_rng(seed)
    frequent = rng.random(n) < 0.5
    level = np.where(frequent, rng.integers(0, 10, n), rng.integers(10, levels, n)).astype(np.float64)
    effect = np.concatenate([rng.normal(size=10), np.full(levels - 10, 2.5)])
    x = np.column_stack([level, rng.normal(size=n)])
    y = effect[level.astype(int)] + 0.1 * x[:, 1]
    return x, y


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
def test_unkept_levels_predict_as_trained(road):
    # 300 levels, 10 kept: 290 levels share the overflow bin in training,
    # and must share it when the same rows are predicted.
    x, y = overflow_data()
    kw = dict(num_bins=32, max_depth=4, max_cat_bins=10, cat_features=[True, False], learning_rate=0.2)
    m = korvane.KorvaneModel(**kw)
    if road == "fit":
        m.fit(x, y, 40, eval_x=x, eval_y=y)
    else:
        ds = korvane.KorvaneDataset(x, y, cat_features=[True, False], num_bins=32, max_cat_bins=10,
                                    eval_x=x, eval_y=y)
        m.fit_binned(ds, 40)
    losses = m.val_loss_history()
    # Evaluated on the training rows binned as training binned them, the
    # loss falls every round and ends below the label variance...
    assert all(b <= a + 1e-12 for a, b in zip(losses, losses[1:]))
    assert losses[-1] < 0.1 * np.var(y)
    # ...and predict on those rows gives exactly the scores training had.
    p = m.predict(x)
    assert math.isclose(float(np.mean((p - y) ** 2)), losses[-1], rel_tol=1e-12)
    # A level never seen predicts as an unkept training level does (both
    # take the overflow bin), row by row.
    levels, counts = np.unique(x[:, 0], return_counts=True)
    order = sorted(range(len(levels)), key=lambda i: (-counts[i], levels[i]))
    unkept = levels[order[10]]
    rows = x[:100].copy()
    rows[:, 0] = unkept
    unseen = rows.copy()
    unseen[:, 0] = 1e6
    np.testing.assert_array_equal(m.predict(unseen), m.predict(rows))


def test_unkept_levels_survive_the_model_file(tmp_path):
    x, y = overflow_data()
    m = korvane.KorvaneModel(num_bins=32, max_depth=4, max_cat_bins=10, cat_features=[True, False])
    m.fit(x, y, 20)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    fresh = np.column_stack([np.array([1e6, -7.0, np.nan, 3.0]), np.zeros(4)])
    loaded = korvane.KorvaneModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    np.testing.assert_array_equal(loaded.predict(fresh), m.predict(fresh))



@pytest.mark.parametrize("kw", [
    {"n_trees_per_round": 2**63},  # past any vector's size: once an internal fault
    {"n_trees_per_round": 2**62},
    {"n_trees_per_round": 2**40, "task": "binary"},
])
def test_allocations_sized_past_memory_are_memory_errors(kw):
    task = kw.get("task", "regression")
    x, y = make_data(task)
    m = korvane.KorvaneModel(num_bins=BINS, max_depth=3, **kw)
    with pytest.raises(MemoryError):
        m.fit(x, y, 3)
    with pytest.raises(MemoryError):
        m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 3)
    with pytest.raises(RuntimeError, match="not trained"):
        m.predict(x)


def test_a_class_count_past_memory_names_its_label():
    # 100,000 rows x 100,000 class scores cannot be held: refused before any
    # round. (A count past the rows is refused before this; see below.)
    n = 100_000
    x = np.random.default_rng(5).normal(size=(n, 2))
    y = np.arange(n, dtype=np.float64) % 3
    y[42] = n - 1.0
    text = (f"multiclass label {n - 1.0} at row 42 implies {n} classes, whose {2 * n} rows of "
            "class scores cannot be held in memory")
    m = fitted("multiclass")
    before = m.predict(XM)
    with pytest.raises(MemoryError, match="^" + re.escape(text) + "$"):
        m.fit(x, y, 3, eval_x=x, eval_y=y)
    with pytest.raises(MemoryError, match="^" + re.escape(text.replace(f"{2 * n} rows", f"{n} rows")) + "$"):
        m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 3)
    np.testing.assert_array_equal(m.predict(XM), before)


# Every entry that takes an evaluation set refuses one without rows: its
# loss was NaN each round, early stopping cut training at a best count of 0,
# and verbose printed the largest double as the best loss.
EMPTY_EVAL_ENTRIES = [
    ("fit", {}),
    ("fit", {"early_stopping_rounds": 3}),
    ("fit", {"verbose": 1}),
    ("fit", {"early_stopping_rounds": 3, "jit_ltso_enabled": True}),
    ("dataset", {}),
]


@pytest.mark.parametrize("entry,kw", EMPTY_EVAL_ENTRIES)
@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_an_empty_evaluation_set_is_refused(entry, kw, task, capfd):
    x, y = {"regression": (X, Y), "multiclass": (XM, YM)}[task]
    if task == "multiclass" and kw.get("jit_ltso_enabled"):
        kw = {k: v for k, v in kw.items() if k != "jit_ltso_enabled"}
    m = fitted(task)
    before = m.predict(x)
    for fit in [korvane.KorvaneModel(task=task, num_bins=BINS, **kw).fit, m.fit]:
        with pytest.raises(ValueError, match=r"^eval_x has no rows to evaluate on$"):
            if entry == "fit":
                fit(x, y, 10, eval_x=x[:0], eval_y=y[:0])
            else:
                korvane.KorvaneDataset(x, y, num_bins=BINS, eval_x=x[:0], eval_y=y[:0])
    assert capfd.readouterr().err == ""
    np.testing.assert_array_equal(m.predict(x), before)
    # The lengths are still checked first; one row is an evaluation set.
    with pytest.raises(ValueError, match=r"^eval_y length \(1\) must equal eval_x rows \(0\)$"):
        if entry == "fit":
            m.fit(x, y, 10, eval_x=x[:0], eval_y=y[:1])
        else:
            korvane.KorvaneDataset(x, y, num_bins=BINS, eval_x=x[:0], eval_y=y[:1])
    one = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=3, early_stopping_rounds=3)
    if entry == "fit":
        one.fit(x, y, 10, eval_x=x[:1], eval_y=y[:1])
    else:
        one.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS, eval_x=x[:1], eval_y=y[:1]), 10)
    assert all(math.isfinite(v) for v in one.val_loss_history())
    assert one.best_tree_count() >= 1


# A gain squares a node's gradient sum, which lies between the sums of the
# negative and of the positive terms over all rows: each must stay within
# 2^511, so that two squares add up below the largest double.
SUM_BOUND = 2.0 ** 511
HALF = np.arange(200) % 2  # the feature that parts the rows in two halves


def sum_bound_case(kind, factor):
    """(task, x, y, fit arguments, prediction arguments) with 100 rows on
    each side of the sums, whose size is factor times the bound."""
    x = np.column_stack([HALF, np.random.default_rng(4).normal(size=200)]).astype(np.float64)
    side = factor * SUM_BOUND / 100
    if kind == "labels":  # +-a about a mean of 0
        return "regression", x, np.where(HALF == 1, side, -side), {}, {}
    if kind == "margins":
        start = np.where(HALF == 1, side, -side)
        return "regression", x, np.zeros(200), {"init_score": start}, {"init_score": start}
    # "binary" gradients are at most 1 per unit of weight.
    return "binary", x, HALF.astype(np.float64), {"sample_weight": np.full(200, side / 2)}, {}


SUM_BOUND_KINDS = {"labels": "y", "margins": "init_score", "weights": "sample_weight"}


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("kind", SUM_BOUND_KINDS)
def test_sizes_on_either_side_of_the_split_sum_bound(kind, road, tmp_path):
    def fit(m, factor):
        task, x, y, kw, _ = sum_bound_case(kind, factor)
        if road == "fit":
            m.fit(x, y, 5, **kw)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 5, **kw)

    task, x, _, _, pkw = sum_bound_case(kind, 0.99)
    m = korvane.KorvaneModel(task=task, num_bins=BINS, max_depth=2)
    fit(m, 0.99)
    inside = m.predict(x, **pkw)
    assert np.isfinite(inside).all()
    # The trees part the two halves (a tree without a split would move
    # every row alike, and gains that overflow take no split).
    moved = inside - pkw.get("init_score", 0.0)
    assert m.tree_info()[0][0] > 1
    assert moved[HALF == 1].max() < moved[HALF == 0].min() or moved[HALF == 1].min() > moved[HALF == 0].max()
    path = str(tmp_path / "m.json")
    m.save_model(path)
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(path).predict(x, **pkw), inside)
    text = "^" + SUM_BOUND_KINDS[kind] + r" holds \S+ at row \d+, more than the split sums can hold: "
    with pytest.raises(ValueError, match=text):
        fit(m, 1.01)
    np.testing.assert_array_equal(m.predict(x, **pkw), inside)


# At the other end a gain squares sums that underflow: below 2^-511 for the
# larger of the two sides every square is subnormal, below 2^-537 every one
# is 0 and the fit would end as a constant model reported as a success.
SUM_FLOOR = 2.0 ** -511


@pytest.mark.parametrize("road", ["fit", "fit_binned"])
@pytest.mark.parametrize("kind", ["labels", "margins"])
def test_sizes_on_either_side_of_the_split_sum_floor(kind, road):
    x = np.column_stack([HALF, np.random.default_rng(4).normal(size=200)]).astype(np.float64)

    def case(factor):
        """(labels, fit arguments): +-side on the two halves, 100 rows each."""
        side = factor * SUM_FLOOR / 100
        split = np.where(HALF == 1, side, -side)
        return (split, {}) if kind == "labels" else (np.zeros(200), {"init_score": split})

    def fit(m, factor):
        y, kw = case(factor)
        if road == "fit":
            m.fit(x, y, 5, **kw)
        else:
            m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 5, **kw)

    m = korvane.KorvaneModel(num_bins=BINS, max_depth=2, learning_rate=0.5)
    fit(m, 1.01)
    y, kw = case(1.01)
    inside = m.predict(x, **kw)
    # The trees part the two halves and take each most of the way to its
    # labels (a tree without a split would move every row alike).
    side = 1.01 * SUM_FLOOR / 100
    assert m.tree_info()[0][0] > 1
    assert np.abs(inside - y).max() < 0.1 * side
    what = "y" if kind == "labels" else "init_score"
    cure = "rescale y" if kind == "labels" else "rescale y and init_score alike"
    with pytest.raises(ValueError, match=r"^" + what + r" holds \S+ at row \d+, less than the split sums can "
                                         r"resolve: .+ \(the larger sum must reach 1\.5e-154\); " + cure + "$"):
        fit(m, 0.99)
    np.testing.assert_array_equal(m.predict(x, **kw), inside)


# The labels of a smooth regression problem at scales far from 1: past
# either end of the sums they are refused, between the ends they train as
# at scale 1.
TOO_LARGE = r"more than the split sums can hold: labels up to about 5\.2e\+151 in size"
TOO_SMALL = r"less than the split sums can resolve: labels down to about 1\.2e-156 in size"


@pytest.mark.parametrize("scale, refusal", [(1e150, None), (1e154, TOO_LARGE), (1e160, TOO_LARGE), (1e300, TOO_LARGE),
                                            (1e-150, None), (1e-160, TOO_SMALL), (1e-200, TOO_SMALL),
                                            (1e-300, TOO_SMALL)])
def test_regression_labels_far_from_1_train_or_are_refused(scale, refusal):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 3))
    y = (x[:, 0] + 0.5 * x[:, 1] ** 2) * scale
    m = korvane.KorvaneModel()
    if refusal is None:
        m.fit(x, y, 30)
        assert np.corrcoef(m.predict(x) / scale, y / scale)[0, 1] > 0.99
    else:
        with pytest.raises(ValueError, match=r"^y holds \S+ at row \d+, " + refusal):
            m.fit(x, y, 30)


def issue_rows(n=2000, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    s = (x[:, 0] + 0.5 * x[:, 1]) / 2
    return x, s + 0.3 * rng.normal(size=n), rng.poisson(np.exp(s)).astype(np.float64)


XF, YF, CF = issue_rows()
FLOOR_TEXT = (r"^{} holds (\S+) at row \d+, less than the hessian sums need: {} down to about (\S+) in size fit "
              r"these rows \(each child of a split needs a hessian sum of at least 1e-10, more than half of these "
              r"rows' sum\); rescale {}$")
# The same floor on the rows a depth-wise tree holds out to check its splits.
HELD_TEXT = (r"^{} holds (\S+) at row \d+, less than the hessian sums need: {} down to about (\S+) in size fit "
             r"these rows \(each child of a split needs a hessian sum of at least 1e-10, on the rows a tree grows on "
             r"and on the rows it holds out to check its splits; more than half of the heaviest rows a tree can hold "
             r"out\); rescale {}$")
BF = (YF > 0).astype(np.float64)
SHORT_SUMS = (r"^y holds (\S+) at row \d+, less than the split sums can resolve: labels down to about (\S+) in size "
              r"fit these rows \(the larger sum must reach 1\.5e-154\); rescale y$")
# Fits whose sums would leave them one value at min_child_weight=0: (task,
# labels, sample weight per row, lambda_reg, refusal, the input named).
SMALL_SUMS = [
    # The floor on a child's hessian sum: 2,000 rows of weight 1e-14 sum to
    # 2e-11, and poisson hessians are the labels' mean.
    ("regression", YF, 1e-14, 0.0, FLOOR_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    ("poisson", CF * 1e-14, None, 0.0, FLOOR_TEXT.format("y", "labels", "y"), "y"),
    ("poisson", CF, 1e-14, 0.0, FLOOR_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    # Above twice the floor on all rows, below it on the 600 rows each tree
    # holds out (binary hessians are a quarter of the weight at the start).
    ("binary", BF, 1e-12, 0.0, HELD_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    ("binary", BF, 1e-14, 0.0, HELD_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    ("regression", YF, 2.5e-13, 0.0, HELD_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    ("poisson", CF * 1e-13, None, 0.0, HELD_TEXT.format("y", "labels", "y"), "y"),
    # A rank pair counts at the product of its rows' weights.
    ("rank", BF, 1e-6, 0.0, HELD_TEXT.format("sample_weight", "weights", "sample_weight"), "sample_weight"),
    # Gradients whose weighted sums square below the smallest normal double.
    ("regression", YF * 1e-154, 1e-10, 1e-300, SHORT_SUMS, "y"),
]


@pytest.mark.parametrize("task, y, weight, lam, refusal, named", SMALL_SUMS)
def test_sums_too_small_to_split_are_refused_by_name(task, y, weight, lam, refusal, named):
    m = korvane.KorvaneModel(task=task, min_child_weight=0.0, lambda_reg=lam)
    m.fit(XF, {"poisson": CF, "binary": BF}.get(task, YF), 3)
    before = m.predict(XF)
    w = None if weight is None else np.full(len(y), weight)
    with pytest.raises(ValueError, match=refusal) as refused:
        m.fit(XF, y, 30, sample_weight=w)
    np.testing.assert_array_equal(m.predict(XF), before)
    value, accepted = map(float, re.match(refusal, str(refused.value)).groups())
    assert value == (weight if named == "sample_weight" else np.abs(y).max())
    # Every row of the input named scaled to the size named (a hair above)
    # fits a model that follows the labels.
    scale = 1.01 * accepted / value
    if named == "sample_weight":
        w = w * scale
    else:
        y = y * scale
    m.fit(XF, y, 30, sample_weight=w)
    p = m.predict(XF)
    assert len(np.unique(p)) > 1 and np.corrcoef(p, y)[0, 1] > 0.5


@pytest.mark.parametrize("weight, settings", [
    # The held-out rows reach twice the floor.
    (2e-12, {}),
    # No tree holds rows out to check its splits.
    (1e-12, {"grow_policy": "leafwise"}),
    (1e-12, {"honest": True}),
])
def test_light_binary_rows_the_floor_allows_still_fit(weight, settings):
    m = korvane.KorvaneModel(task="binary", min_child_weight=0.0, lambda_reg=0.0, **settings)
    m.fit(XF, BF, 5, sample_weight=np.full(len(BF), weight))
    p = m.predict(XF)
    assert len(np.unique(p)) > 1 and np.corrcoef(p, BF)[0, 1] > 0.5


@pytest.mark.parametrize("task, labels", [("binary", BF), ("multiclass", np.digitize(YF, [-0.3, 0.3]).astype(np.float64))])
def test_light_class_weights_are_refused_by_name(task, labels):
    k = 2 if task == "binary" else 3
    # Binary: light on the rows each tree holds out; multiclass, which holds
    # none out: light on all of a class's rows.
    light = 1e-12 if task == "binary" else 1e-14
    m = korvane.KorvaneModel(task=task, min_child_weight=0.0, lambda_reg=0.0, class_weights=[light] * k)
    with pytest.raises(ValueError, match=r"^class_weights holds (\S+) for class 0, less than the hessian sums need: "
                                         r"class weights down to about (\S+) in size .*; rescale class_weights$") as refused:
        m.fit(XF, labels, 5)
    value, accepted = map(float, re.search(r"holds (\S+) for.* about (\S+) in size", str(refused.value)).groups())
    assert value == light
    m = korvane.KorvaneModel(task=task, min_child_weight=0.0, lambda_reg=0.0, class_weights=[1.01 * accepted] * k)
    m.fit(XF, labels, 5)
    p = m.predict(XF)
    assert len(np.unique(p, axis=0)) > 1


def test_fits_from_far_margins_are_not_judged_by_their_first_hessians():
    # Margins of +-30 leave hessians of about 1e-13 a row, under the floor
    # together; the hessians grow as the margins move, so the fit runs.
    m = korvane.KorvaneModel(task="binary", min_child_weight=0.0, lambda_reg=0.0)
    m.fit(XF, BF, 5, init_score=np.where(BF > 0, 30.0, -30.0))
    assert m.n_trees() == 5 and np.isfinite(m.predict(XF)).all()


def test_light_rows_under_min_child_weight_keep_their_one_value_model():
    # min_child_weight, not the floor, forbids the splits here: the model is
    # one value at the labels' mean, as asked.
    m = korvane.KorvaneModel(task="poisson")
    m.fit(XF, CF * 1e-14, 10)
    np.testing.assert_allclose(m.predict(XF), (CF * 1e-14).mean(), rtol=1e-9)


@pytest.mark.parametrize("scale, rounds", [(1.0, 30), (1e12, 30), (1e15, 1)])
def test_poisson_labels_up_to_the_cap_fit_at_their_level(scale, rounds):
    # The counts reach 1e15 at most after scaling by 1e15 only if they stay
    # at 1: the largest scale takes the labels down to the cap's size.
    y = CF * scale / (CF.max() if scale == 1e15 else 1.0)
    m = korvane.KorvaneModel(task="poisson")
    m.fit(XF, y, rounds)
    assert 0.9 < m.predict(XF).mean() / y.mean() < 1.1
    with pytest.raises(ValueError, match=r"^y holds \S+ at row \d+, more than the poisson mean can reach"):
        m.fit(XF, y * 1.5 if scale == 1e15 else CF * 1e20, rounds)


@pytest.mark.parametrize("eval_y_cell, eval_margin, text", [
    (None, 1e200, "eval_init_score holds 1e+200 at row 2, too far from eval_y there"),
    # The labels, not the margins, at fault.
    (1e300, 0.0, "rescale y and eval_y"),
])
def test_an_infinite_validation_loss_names_its_cause(eval_y_cell, eval_margin, text):
    m = fitted("regression")
    before = m.predict(X)
    ey = Y if eval_y_cell is None else with_value(Y, 2, eval_y_cell)
    with pytest.raises(ValueError, match=r"^validation loss became infinite at round 0; " + re.escape(text)):
        m.fit(X, Y, 3, init_score=Z, eval_x=X, eval_y=ey, eval_init_score=with_value(Z, 2, eval_margin))
    np.testing.assert_array_equal(m.predict(X), before)
