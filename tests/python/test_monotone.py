"""Monotone constraints: the prediction is monotone along each constrained
column, with the other columns held at fixed values, whatever splits on the
other columns lie between, on every grower that takes the constraints and
after the leaf steps and refits that move leaves."""
import numpy as np
import pytest

import korvane

GRID = np.linspace(-2.5, 2.5, 241)


def make_data(n=1500, seed=0, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    # Wiggles along the constrained columns and an interaction of the free
    # ones, so that unconstrained trees break the order.
    f = x[:, 0] + 0.4 * np.sin(5 * x[:, 0]) - x[:, 1] - 0.3 * np.cos(4 * x[:, 1]) + x[:, 2] * x[:, 3]
    if task == "regression":
        return x, f + 0.1 * rng.normal(size=n)
    if task == "binary":
        return x, (f + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    return x, rng.poisson(np.exp(0.4 * f.clip(-4, 4))).astype(np.float64)


def worst_step(m, column, sign, n_bases=6, seed=1):
    """The largest step against the constraint over grids of `column`, the
    other columns held at random points."""
    bases = np.random.default_rng(seed).normal(size=(n_bases, 4))
    worst = -np.inf
    for b in bases:
        rows = np.repeat(b[None, :], GRID.size, axis=0)
        rows[:, column] = GRID
        steps = np.diff(m.predict(rows))
        worst = max(worst, float((-sign * steps).max()))
    return worst


def assert_monotone(m, constraints):
    for column, sign in enumerate(constraints):
        if sign:
            assert worst_step(m, column, sign) <= 1e-12, (column, sign)


def test_single_column_of_the_report():
    r = np.random.default_rng(0)
    x = r.normal(size=(3000, 3))
    y = x[:, 0] + 0.3 * np.sin(5 * x[:, 0]) + x[:, 1] + r.normal(size=3000) * 0.1
    m = korvane.KorvaneModel(monotone_constraints=[1], seed=0)
    m.fit(x[:, :1].copy(), y, 100)
    assert np.diff(m.predict(np.linspace(-2, 2, 400)[:, None])).min() >= -1e-12
    # Decreasing: the mirrored target gives the mirrored order.
    m = korvane.KorvaneModel(monotone_constraints=[-1], seed=0)
    m.fit(x[:, :1].copy(), -y, 100)
    assert np.diff(m.predict(np.linspace(-2, 2, 400)[:, None])).max() <= 1e-12


GROWERS = [
    pytest.param({}, id="depthwise-default"),
    pytest.param({"honest": True, "complement_debias_mode": 2}, id="honest-audited"),
    pytest.param({"num_bins": 15}, id="depthwise-audit-avoided"),
    pytest.param({"honest": True}, id="honest"),
    pytest.param({"grow_policy": "leafwise", "max_leaves": 24}, id="leafwise"),
    pytest.param({"grow_policy": "trunk1_balanced", "max_leaves": 24}, id="trunk1_balanced"),
    pytest.param({"grow_policy": "adaptive"}, id="adaptive"),
    pytest.param({"extra_trees": True}, id="extra_trees"),
]

NEIGHBOURS = [
    pytest.param({}, id="plain"),
    pytest.param({"n_refine": 2}, id="n_refine"),
    pytest.param({"n_leaf_splits": 1}, id="n_leaf_splits"),
    pytest.param({"refine_every": 5}, id="refine_every"),
    pytest.param({"leaf_eb": True, "leaf_eb_min_trees": 2}, id="leaf_eb"),
    pytest.param({"lambda_reg": 10.0, "max_delta_step": 0.3}, id="lambda-max_delta_step"),
    pytest.param({"l1_reg": 2.0, "hierarchical_shrinkage": 1.0}, id="l1-hierarchical"),
    pytest.param({"leaf_correction": 1, "stein_leaves": True}, id="leaf_correction-stein"),
    pytest.param({"leaf_trim_pct": 0.1, "leaf_median_blend": 0.5}, id="robust_leaves"),
    pytest.param({"subsample_rate": 0.7, "colsample_bylevel": 0.7}, id="sampling"),
]


@pytest.mark.parametrize("grower", GROWERS)
@pytest.mark.parametrize("constraints", [[1, -1, 0, 0], [0, 0, 1, 0]], ids=["mixed", "interacting"])
def test_growers_keep_the_order(grower, constraints):
    x, y = make_data()
    m = korvane.KorvaneModel(monotone_constraints=constraints, seed=3, max_depth=5, **grower)
    m.fit(x, y, 30)
    assert_monotone(m, constraints)


@pytest.mark.parametrize("neighbour", NEIGHBOURS)
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_leaf_steps_keep_the_order(neighbour, task):
    x, y = make_data(task=task)
    constraints = [1, -1, 0, 0]
    m = korvane.KorvaneModel(task=task, monotone_constraints=constraints, seed=5, max_depth=4, **neighbour)
    m.fit(x, y, 25)
    assert_monotone(m, constraints)


@pytest.mark.parametrize("setting", [
    pytest.param({"vertical_init": True}, id="vertical_init"),
    pytest.param({"auto_interactions": True}, id="auto_interactions"),
    pytest.param({"grow_policy": "oblivious"}, id="oblivious"),
    pytest.param({"self_score_splits": True}, id="self_score_splits"),
    pytest.param({"ordered_boost": True, "fold_ordered": True}, id="ordered"),
    pytest.param({"dart_rate": 0.2, "n_trees_per_round": 2}, id="dart"),
])
def test_start_and_virtual_columns_keep_the_order(setting):
    # The vertical prior's step function and the product columns of
    # auto_interactions follow the constrained columns too.
    x, y = make_data()
    constraints = [1, -1, 0, 0]
    m = korvane.KorvaneModel(monotone_constraints=constraints, seed=3, max_depth=4, **setting)
    m.fit(x, y, 25)
    assert_monotone(m, constraints)


@pytest.mark.parametrize("setting", [
    pytest.param({}, id="class-trees"),
    pytest.param({"multi_output_tree": True}, id="multi_output_tree"),
    pytest.param({"n_refine": 1, "n_leaf_splits": 1, "refine_every": 4}, id="refits"),
])
def test_multiclass_class_margins_keep_the_order(setting):
    # With one class's trees alone, the other margins stay at their start:
    # that class's probability rises and falls with its own margin.
    x, y = make_data()
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float64)
    constraints = [1, -1, 0, 0]
    m = korvane.KorvaneModel(task="multiclass", monotone_constraints=constraints, seed=3, max_depth=4, **setting)
    m.fit(x, labels, 12)
    n_trees, k = m.n_trees(), 3
    bases = np.random.default_rng(2).normal(size=(4, 4))
    for c in range(k):
        mask = [1 if i % k == c else 0 for i in range(n_trees)]
        for column, sign in ((0, 1), (1, -1)):
            for b in bases:
                rows = np.repeat(b[None, :], GRID.size, axis=0)
                rows[:, column] = GRID
                p = np.asarray(m.predict_with_tree_mask(rows, mask)).reshape(-1, k)[:, c]
                assert (-sign * np.diff(p)).max() <= 1e-12, (c, column)


def test_corrective_refit_keeps_the_order():
    x, y = make_data(n=2000)
    constraints = [1, -1, 0, 0]
    m = korvane.KorvaneModel(monotone_constraints=constraints, seed=2, max_depth=4, corrective_block_refit=True,
                             corrective_blocks=8)
    m.fit(x, y, 40)
    assert_monotone(m, constraints)


def test_missing_rows_take_their_side_outside_the_order():
    x, y = make_data()
    x[::7, 0] = np.nan
    m = korvane.KorvaneModel(monotone_constraints=[1, 0, 0, 0], seed=0, max_depth=4)
    m.fit(x, y, 30)
    assert_monotone(m, [1, 0, 0, 0])
    # A missing value predicts something finite, wherever the splits sent it.
    row = np.zeros((1, 4))
    row[0, 0] = np.nan
    assert np.isfinite(m.predict(row)).all()


def test_accuracy_cost_is_small_where_the_truth_is_monotone():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(3000, 3))
    y = x[:, 0] + 0.3 * np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=3000)
    xt = rng.normal(size=(2000, 3))
    yt = xt[:, 0] + 0.3 * np.sin(3 * xt[:, 0]) + xt[:, 1] * xt[:, 2]

    def rmse(**kw):
        m = korvane.KorvaneModel(seed=0, max_depth=5, **kw)
        m.fit(x, y, 60)
        return float(np.sqrt(np.mean((m.predict(xt) - yt) ** 2)))

    free, constrained = rmse(), rmse(monotone_constraints=[1, 0, 0])
    assert constrained <= 1.15 * free, (free, constrained)


def test_zero_constraints_give_the_unconstrained_model():
    x, y = make_data(n=600)
    predictions = []
    for kw in ({}, {"monotone_constraints": [0, 0, 0, 0]}):
        m = korvane.KorvaneModel(seed=0, max_depth=4, **kw)
        m.fit(x, y, 10)
        predictions.append(m.predict(x))
    assert np.array_equal(predictions[0], predictions[1])


@pytest.mark.parametrize("criterion", ["rank", "sign"])
@pytest.mark.parametrize("task", ["regression", "poisson"])
def test_transformed_split_targets_keep_the_fit(criterion, task):
    # Trees searched on transformed targets keep their internal values in
    # those units; bounds taken from them once pulled every leaf toward them
    # and a poisson fit ran away (predictions past 1e10).
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1500, 6))
    mu = np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] + 0.7)
    y = rng.poisson(mu).astype(np.float64) if task == "poisson" else np.log(mu) + 0.3 * rng.normal(size=1500)
    losses = []
    for extra in ({}, {"monotone_constraints": [0, 0, 0, 1, 0, 0]}):
        m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, split_criterion=criterion, **extra)
        m.fit(x[:900], y[:900], 60)
        out = m.predict(x[900:])
        if task == "poisson":
            ys = y[900:]
            losses.append(float(np.mean(2 * (np.where(ys > 0, ys * np.log(np.where(ys > 0, ys, 1) / out), 0) - (ys - out)))))
        else:
            losses.append(float(np.mean((out - y[900:]) ** 2)))
    assert losses[1] < 1.2 * losses[0]
