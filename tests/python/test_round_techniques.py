"""Several trees per round (parallel tasks and negative correlation), DART,
the per-round gradient shaping steps and the bagging temperature."""
import json
import re

import numpy as np
import pytest

import korvane
from test_fit_binned import run_python

LEAF = 0xFFFFFFFF


def make_data(n, n_features=4, seed=0, scale=1.0, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2 % n_features])
    if task == "binary":
        return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.3 * signal)).astype(np.float64)
    return x, scale * (signal + 0.3 * rng.normal(size=n))


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def fit(x, y, rounds, **kw):
    kw.setdefault("num_bins", 32)
    kw.setdefault("max_depth", 3)
    m = korvane.KorvaneModel(**kw)
    m.fit(x, y, rounds)
    return m


def test_three_parallel_trees_average_to_the_plain_tree(tmp_path):
    x, y = make_data(200)
    plain = fit(x, y, 4, seed=3)
    three = fit(x, y, 4, seed=3, n_trees_per_round=3)
    assert three.n_trees() == 12
    p_trees = saved(plain, tmp_path, "p.json")[0]["trees"]
    t_trees = saved(three, tmp_path, "t.json")[0]["trees"]
    for tree in t_trees[:3]:
        assert tree["split_features"] == p_trees[0]["split_features"]
        np.testing.assert_allclose(np.array(tree["values"]) * 3, p_trees[0]["values"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(three.predict(x), plain.predict(x), rtol=1e-10, atol=1e-12)


def test_negative_correlation_on_three_columns_is_the_plain_model():
    # Three columns give at most one tree: no 1/k, no blend.
    x, y = make_data(300, n_features=3)
    plain = fit(x, y, 6, seed=2)
    ncl = fit(x, y, 6, seed=2, n_trees_per_round=3, ncl_lambda=0.5)
    assert ncl.n_trees() == 6
    assert np.array_equal(ncl.predict(x), plain.predict(x))


def test_negative_correlation_rounds_keep_several_trees_on_wide_data(tmp_path):
    x, y = make_data(400, n_features=12)
    x[:, 3:] += 0.8 * y[:, None]  # spread the signal over many columns
    m = fit(x, y, 4, seed=2, n_trees_per_round=3, ncl_lambda=0.5)
    assert m.n_trees() > 4
    # A model that blends is not the one that does not.
    again = fit(x, y, 4, seed=2, n_trees_per_round=3, ncl_lambda=1.0)
    assert not np.array_equal(again.predict(x), m.predict(x))


@pytest.mark.parametrize("settings", [dict(split_criterion="sign"),
                                      dict(residual_focus_alpha=1.0, residual_focus_mode="structure")])
def test_later_trees_of_a_round_search_on_the_blended_gradients(settings, tmp_path):
    # With ncl_lambda 1 the second tree of a round sees the gradients of the
    # scores the first tree left: it searches the split targets that the
    # second round of one-tree rounds at half the rate searches.
    x, y = make_data(400, n_features=12)
    x[:, 3:] += 0.8 * y[:, None]
    m = fit(x, y, 1, seed=2, n_trees_per_round=2, ncl_lambda=1.0, **settings)
    trees = saved(m, tmp_path)[0]["trees"]
    assert len(trees) == 2
    plain = fit(x, y, 2, seed=2, learning_rate=0.15, **settings)
    np.testing.assert_array_equal(plain.predict_truncated(x, 1), m.predict_truncated(x, 1))
    expected = saved(plain, tmp_path, "p.json")[0]["trees"]
    structure = lambda t: (t["split_features"], t["split_bins"])
    assert [structure(t) for t in trees] == [structure(t) for t in expected]
    assert structure(trees[1]) != structure(trees[0])


def test_main_effect_feature_is_chosen_on_the_split_targets(tmp_path):
    # Rare large targets on column 0 dominate the plain gradients; the signs
    # of the gradients follow column 1.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 3))
    y = 10.0 * (x[:, 0] > 2.0) + np.sign(x[:, 1])
    for criterion, feature in (("newton", 0), ("sign", 1)):
        m = fit(x, y, 1, main_effect_interval=1, split_criterion=criterion)
        tree = saved(m, tmp_path)[0]["trees"][0]
        assert tree["split_features"][0] == feature, criterion
        assert len(tree["split_features"]) == 3, criterion  # the main-effect stump


def test_cyclic_rounds_of_several_trees(tmp_path):
    x, y = make_data(300, n_features=5)
    m = fit(x, y, 4, cyclic_features=True, cyclic_max_features_per_round=2)
    trees = saved(m, tmp_path)[0]["trees"]
    assert len(trees) == 8
    for j, tree in enumerate(trees):
        used = {f for f in tree["split_features"] if f != LEAF}
        assert used <= {j % 5}
        assert used  # the column carries signal


def test_hetero_rounds_follow_the_table():
    x, y = make_data(300)
    m = fit(x, y, 2, hetero_trees=True, n_trees_per_round=3, max_depth=1)
    info = m.tree_info()
    for r in range(2):
        assert info[3 * r] == (2, 1)       # the configured depth-wise tree
        assert info[3 * r + 1] == (4, 3)   # oblivious, depth max(d - 1, 2)
        assert 2 < info[3 * r + 2][0] <= 4  # extra-trees, one level deeper
    # Two trees per round ignore the table.
    two = fit(x, y, 2, hetero_trees=True, n_trees_per_round=2, max_depth=1)
    assert two.tree_info() == [(2, 1)] * 4


def test_dart_weights_and_evaluation_follow_the_rescaling(tmp_path):
    x, y = make_data(600)
    ex, ey = make_data(300, seed=1)
    m = korvane.KorvaneModel(dart_rate=0.3, num_bins=32, max_depth=3, seed=5)
    m.fit(x, y, 12, eval_x=ex, eval_y=ey)
    w = np.array(m.tree_weights())
    assert len(w) == 12 and np.all(w > 0) and np.all(w <= 1)
    assert np.any(w < 1)
    # The last round's trees are never dropped again: they keep the weight
    # 1 / (d + learning_rate) of a round that dropped d trees, the weight at
    # which they give back what the drops took (learning_rate 0.3 here).
    d = 1.0 / w[-1] - 0.3
    assert d >= 1 and abs(d - round(d)) < 1e-9
    assert m.val_loss_history()[-1] == pytest.approx(np.mean((m.predict(ex) - ey) ** 2), rel=1e-10)
    # The weights and the predictions survive the model file.
    doc, path = saved(m, tmp_path)
    assert doc["dart_tree_weights"] == list(w)
    loaded = korvane.KorvaneModel.load_model(str(path))
    assert np.array_equal(loaded.predict(ex), m.predict(ex))


@pytest.mark.parametrize("rate,rounds,least_slope", [
    (0.1, 300, 9.0),
    (0.5, 300, 6.5),
    (0.5, 600, 7.0),
])
def test_dart_reaches_a_noise_free_line(rate, rounds, least_slope):
    # A round's new trees fit what its drops took out; they must give it back
    # at the learning rate, or the fit settles at a fraction of the line
    # whatever the rounds (slopes 4.5 at rate 0.1 and 0.9 at rate 0.5 did).
    x = np.random.default_rng(0).standard_normal((1000, 3))
    y = 10 * x[:, 0] + 50
    m = korvane.KorvaneModel(learning_rate=0.1, max_depth=3, seed=1, dart_rate=rate)
    m.fit(x, y, rounds, eval_x=x, eval_y=y)
    assert np.polyfit(x[:, 0], m.predict(x), 1)[0] >= least_slope
    assert abs(np.mean(m.predict(x)) - np.mean(y)) < 0.2
    # The losses of the model as each round leaves it: still falling in the
    # second half, where the shrunk fit had settled.
    losses = m.val_loss_history()
    assert losses[-1] < 0.9 * losses[rounds // 2 - 1]


def test_dart_with_early_stopping_keeps_the_best_weights():
    x, y = make_data(600)
    ex, ey = make_data(300, seed=1)
    m = korvane.KorvaneModel(dart_rate=0.3, num_bins=32, max_depth=4, seed=5, learning_rate=0.5,
                             early_stopping_rounds=3)
    m.fit(x, y, 60, eval_x=ex, eval_y=ey)
    hist = m.val_loss_history()
    best = m.best_tree_count()
    assert m.n_trees() == best
    mse = np.mean((m.predict(ex) - ey) ** 2)
    assert mse == pytest.approx(hist[best - 1], rel=1e-10)


@pytest.mark.parametrize("task,kw", [
    ("regression", dict()),
    ("binary", dict()),
    ("binary", dict(n_trees_per_round=3, subsample_rate=0.7)),
    ("poisson", dict(grow_policy="leafwise")),
    ("regression", dict(sample_weight=True, honest=True)),
])
def test_dart_without_shaping_trains_as_with_a_clip_that_never_bites(task, kw):
    # Without gradient shaping a round draws its drops before its one
    # gradient pass; a clip far above every gradient shapes nothing but
    # keeps the pass before the draw and the recomputation after a drop.
    x, y = make_data(3000, task=task)
    kw = dict(kw)
    weights = np.random.default_rng(2).uniform(0.0, 2.0, size=len(y)) if kw.pop("sample_weight", False) else None

    def trained(**more):
        m = korvane.KorvaneModel(task=task, dart_rate=0.3, num_bins=32, max_depth=3, seed=6, **kw, **more)
        m.fit(x, y, 15, sample_weight=weights)
        return m.predict(x), m.tree_weights()
    fast, kept = trained(), trained(grad_clip=1e50)
    assert np.array_equal(fast[0], kept[0])
    assert fast[1] == kept[1]
    assert min(fast[1]) < 1.0  # trees were dropped


def test_gradient_clip_bounds_every_node_value(tmp_path):
    x, y = make_data(300, scale=1000.0)
    m = fit(x, y, 5, grad_clip=1.0, lambda_reg=0.0)
    for tree in saved(m, tmp_path)[0]["trees"]:
        assert all(-1.0 <= v <= 1.0 for v in tree["values"])
    unclipped = fit(x, y, 1, lambda_reg=0.0)
    assert max(abs(v) for v in saved(unclipped, tmp_path, "u.json")[0]["trees"][0]["values"]) > 100


@pytest.mark.parametrize("settings", [dict(grad_momentum=0.5), dict(ortho_alpha=0.7)])
def test_momentum_and_orthogonalisation_start_in_round_one(tmp_path, settings):
    x, y = make_data(300)
    plain = saved(fit(x, y, 3, seed=1), tmp_path, "p.json")[0]["trees"]
    shaped = saved(fit(x, y, 3, seed=1, **settings), tmp_path, "s.json")[0]["trees"]
    assert shaped[0] == plain[0]
    assert shaped[1]["values"] != plain[1]["values"]


@pytest.mark.parametrize("settings", [
    dict(adam_beta2=0.9), dict(residual_focus_alpha=1.0), dict(bagging_temperature=1.0),
    dict(residual_focus_alpha=1.0, residual_focus_mode="split", residual_focus_hessian_mode="true"),
    dict(split_criterion="rank"), dict(bagging_temperature=0.5, n_trees_per_round=2),
])
def test_shaping_steps_change_the_model_and_still_learn(settings):
    x, y = make_data(400)
    plain = fit(x, y, 10, seed=1)
    shaped = fit(x, y, 10, seed=1, **settings)
    assert not np.array_equal(shaped.predict(x), plain.predict(x))
    assert np.mean((shaped.predict(x) - y) ** 2) < 0.5 * np.var(y)


@pytest.mark.parametrize("task", ["regression", "binary", "rank", "poisson"])
def test_adam_with_a_huge_epsilon_learns_and_survives_the_file(task, tmp_path):
    # Squaring an epsilon past 1e154 made every gradient and hessian infinite.
    x, y = make_data(300, task="binary" if task == "rank" else task)
    m = fit(x, y, 10, task=task, seed=1, adam_beta2=0.98, adam_eps=1e300)
    plain = fit(x, y, 10, task=task, seed=1)
    # An epsilon that large turns the scaling into a factor of one.
    np.testing.assert_allclose(m.predict(x), plain.predict(x), rtol=1e-9, atol=1e-12)
    again = korvane.KorvaneModel.load_model(str(saved(m, tmp_path)[1]))
    np.testing.assert_array_equal(again.predict(x), m.predict(x))


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("settings", [
    dict(adam_beta2=0.9), dict(adam_beta2=0.9, grad_momentum=0.5),
    dict(adam_beta2=0.99, grow_policy="leafwise"), dict(adam_beta2=0.9, grow_policy="oblivious"),
    dict(adam_beta2=0.9, residual_focus_alpha=1.0, residual_focus_mode="split"),
])
def test_adam_scales_the_split_search_and_leaves_step_on_the_loss(task, settings):
    # Leaves fitted on Adam-scaled rows balanced the signs of their rows'
    # gradients: a binary model without splits ran off its prior round after
    # round (-0.43 to -3 logits over 120 rounds on 37% positives).
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, 4))
    signal = x[:, 0] - 0.5 * x[:, 1]
    y = {"regression": 5.0 + signal + rng.normal(size=600),
         "binary": (signal + rng.normal(size=600) > 0.6).astype(np.float64),
         "poisson": rng.poisson(np.exp(0.5 + 0.3 * signal)).astype(np.float64)}[task]
    others = {k: v for k, v in settings.items() if not k.startswith("adam")}
    stump = fit(x, y, 120, task=task, seed=2, min_child_weight=1e12, **settings)
    level = fit(x, y, 120, task=task, seed=2, min_child_weight=1e12, **others)
    # Leaves refit on the round's vectors take the refit's ridge, not the
    # grower's (a few 1e-7 apart on the leaf-wise and oblivious growers).
    np.testing.assert_allclose(stump.predict(x[:5]), level.predict(x[:5]), rtol=1e-5)
    shaped = fit(x, y, 60, task=task, seed=2, **settings)
    plain = fit(x, y, 60, task=task, seed=2, **others)
    assert not np.array_equal(shaped.predict(x), plain.predict(x))
    # The split search still sees the scaled rows; the fit stays near the plain one.
    def loss(m):
        p = m.predict(x)
        if task == "binary":
            p = np.clip(p, 1e-12, 1 - 1e-12)
            return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
        if task == "poisson":
            return np.mean(p - y * np.log(p))
        return np.mean((p - y) ** 2)
    assert loss(shaped) < loss(level), (loss(shaped), loss(level), loss(plain))
    assert loss(shaped) - loss(level) < 0.5 * (loss(plain) - loss(level)), (loss(shaped), loss(level), loss(plain))


@pytest.mark.parametrize("alpha", [0.5, 1.0, 1.5, 2.0])
@pytest.mark.parametrize("start", [None, 0.0])
def test_orthogonalised_fits_learn_the_level_and_stay_near_the_plain_fit(alpha, start):
    # Each tree's leaves hold the common offset of the gradients; removing
    # it froze a fit from a far start, and a share past one reversed what
    # the last tree fitted, so that every residual grew round after round.
    x, y = make_data(600)
    y = y + 20.0
    given = {} if start is None else {"init_score": np.full(len(y), start)}
    def error(**kw):
        m = korvane.KorvaneModel(num_bins=32, max_depth=3, learning_rate=0.3, seed=1, **kw)
        m.fit(x, y, 60, **given)
        return np.sqrt(np.mean((y - np.asarray(m.predict(x, **given))) ** 2))
    assert error(ortho_alpha=alpha) < 1.5 * error()


def test_residual_focus_leaves_poisson_alone():
    x, y = make_data(300, task="poisson")
    plain = fit(x, y, 5, task="poisson")
    focus = fit(x, y, 5, task="poisson", residual_focus_alpha=2.0, residual_focus_mode="split")
    assert np.array_equal(focus.predict(x), plain.predict(x))


def test_sign_criterion_leaves_are_newton_values_of_the_plain_gradients(tmp_path):
    x, y = make_data(400)
    m = fit(x, y, 1, split_criterion="sign", min_child_weight=10.0, lambda_reg=2.0)
    doc = saved(m, tmp_path)[0]
    tree = doc["trees"][0]
    g = doc["base_score"] - y  # squared error, unit hessians
    leaves = np.array(m.leaf_indices(x))
    checked = 0
    for leaf in set(leaves):
        rows = leaves == leaf
        n = rows.sum()
        expected = -g[rows].sum() / (n + 2.0 * max(10.0 / n, 1.0))
        assert tree["values"][leaf] == pytest.approx(expected, rel=1e-10)
        checked += 1
    assert checked >= 2
    # The structure differs from the Newton search's.
    newton = saved(fit(x, y, 1, min_child_weight=10.0, lambda_reg=2.0), tmp_path, "n.json")[0]["trees"][0]
    assert newton != tree


def test_shaped_models_round_trip_through_the_model_file(tmp_path):
    x, y = make_data(300)
    m = fit(x, y, 6, n_trees_per_round=2, dart_rate=0.3, grad_momentum=0.3, adam_beta2=0.9, seed=4)
    loaded = korvane.KorvaneModel.load_model(str(saved(m, tmp_path)[1]))
    assert loaded.tree_weights() == m.tree_weights()
    assert np.array_equal(loaded.predict(x), m.predict(x))


def test_round_techniques_do_not_depend_on_the_thread_count():
    code = """
        import hashlib
        rng = np.random.default_rng(4)
        x = rng.normal(size=(20000, 8))
        y = x[:, 0] - 2 * x[:, 1] * (x[:, 2] > 0) + 0.3 * rng.normal(size=20000)
        for kw in (dict(n_trees_per_round=4, subsample_rate=0.7, colsample_bytree=0.6),
                   dict(n_trees_per_round=3),
                   dict(n_trees_per_round=3, honest=True, main_effect_interval=2),
                   dict(n_trees_per_round=3, ncl_lambda=0.5),
                   dict(n_trees_per_round=3, hetero_trees=True, grow_policy="leafwise"),
                   dict(dart_rate=0.2, n_trees_per_round=2),
                   dict(dart_rate=0.1),
                   dict(adam_beta2=0.9, ortho_alpha=0.5, grad_momentum=0.3, grad_clip=1.0),
                   dict(bagging_temperature=1.0, residual_focus_alpha=1.0, split_criterion="rank")):
            m = korvane.KorvaneModel(num_bins=64, max_depth=4, seed=9, **kw)
            m.fit(x, y, 6)
            print(hashlib.sha256(m.predict(x).tobytes()).hexdigest())
    """
    outputs = [run_python(code, taskset="0").stdout, run_python(code).stdout]
    assert outputs[0].count(b"\n") == 9
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("value,text", [
    (float("inf"), "bagging_temperature must be finite for training (got inf)"),
    (1e300, "bagging_temperature must be at most 1e100 for training (got 1e+300)"),
])
def test_huge_bagging_temperatures_are_refused(value, text):
    x, y = make_data(100)
    m = korvane.KorvaneModel(bagging_temperature=value)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        m.fit(x, y, 2)
    assert m.n_trees() == 0


def binary_logloss(y, margin):
    return float(np.mean(np.logaddexp(0.0, margin) - y * margin))


@pytest.mark.parametrize("kw", [dict(n_trees_per_round=3), dict(max_delta_step=0.05)])
def test_leave_one_out_update_moves_rows_by_the_tree_as_added(kw):
    # Binary training scores take each row's leave-one-out leaf value. Taken
    # at the fitted Newton value, not at the tree as added (a third of it
    # with three trees a round, or capped), the scores ran ahead of the
    # model and it stopped learning: its held-out loss rose by 30-40 %.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(1200, 5))
    y = (x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=1200) > 0).astype(float)
    fit, test = slice(0, 800), slice(800, None)

    def loss(**more):
        m = korvane.KorvaneModel(task="binary", learning_rate=0.1, max_depth=3, **more)
        m.fit(x[fit], y[fit], 200)
        return binary_logloss(y[test], np.asarray(m.predict(x[test])))
    plain = loss()
    # The update the honest road takes: the plain one, not leave-one-out.
    honest = loss(honest=True, **kw)
    assert loss(**kw) < 1.15 * max(plain, honest)
