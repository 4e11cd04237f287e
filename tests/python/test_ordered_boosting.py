"""Ordered and fold-ordered boosting, leaf correction passes, self-score
splits, Stein leaves and the sibling block correction."""
import numpy as np
import pytest

import korvane
from model_files import load, saved
from test_fit_binned import run_python

LEAF = 0xFFFFFFFF
SCORE_SPLIT = 0xFFFFFFFE


def make_data(n, n_features=4, seed=0, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2 % n_features])
    if task == "binary":
        return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    return x, signal + 0.3 * rng.normal(size=n)


def fit(x, y, rounds, fit_kw=None, **kw):
    kw.setdefault("num_bins", 32)
    kw.setdefault("max_depth", 3)
    m = korvane.KorvaneModel(**kw)
    m.fit(x, y, rounds, **(fit_kw or {}))
    return m


def trees(m, tmp_path):
    return saved(m, tmp_path)["model"]["trees"]


def leaves(tree):
    return [(v, c) for v, c, f in zip(tree["values"], tree["node_count"], tree["split_features"]) if f == LEAF]


@pytest.mark.parametrize("passes", [1, 2])
def test_leaf_correction_refits_the_leaf_against_its_own_scores(passes, tmp_path):
    x, y = make_data(100)
    lam, lr = 2.0, 0.3
    kw = dict(max_depth=0, lambda_reg=lam, learning_rate=lr)
    fit_kw = {"init_score": np.zeros(100)}
    plain = trees(fit(x, y, 1, fit_kw, **kw), tmp_path)[0]["values"][0]
    corrected = trees(fit(x, y, 1, fit_kw, leaf_correction=passes, **kw), tmp_path)[0]["values"][0]
    # Squared error: the gradients before the tree sum to R = -sum(y), each
    # hessian is 1; every pass refits against scores holding lr x value.
    n, R, v = 100, -y.sum(), plain
    for _ in range(passes):
        v = -(R + n * lr * v) / (n + lam * max(10 / n, 1))
    assert corrected == pytest.approx(v, rel=1e-12)
    assert corrected != pytest.approx(plain)


@pytest.mark.parametrize("task,k", [("regression", 2.0), ("binary", 3.0)])
def test_ordered_boost_shrinks_each_leaf_by_its_count(task, k, tmp_path):
    x, y = make_data(400, task=task)
    plain = trees(fit(x, y, 1, task=task), tmp_path)[0]
    ordered = trees(fit(x, y, 1, task=task, ordered_boost=True), tmp_path)[0]
    assert ordered["split_features"] == plain["split_features"]
    pairs = list(zip(leaves(plain), leaves(ordered)))
    assert len(pairs) >= 4
    for (v, n), (w, _) in pairs:
        assert w == pytest.approx(v * n / (n + k), rel=1e-12)


def test_ordered_boost_with_prob_avg_keeps_the_plain_leaves(tmp_path):
    x, y = make_data(400)
    plain = fit(x, y, 3)
    doc = saved(fit(x, y, 1, ordered_boost=True), tmp_path)
    doc["model"]["prob_avg"] = True
    m = load(doc, tmp_path)
    m.fit(x, y, 3)
    assert np.array_equal(m.predict(x), plain.predict(x))


@pytest.mark.parametrize("n_rows,changes", [(7, False), (8, True)])
def test_fold_ordered_needs_four_rows_per_fold(n_rows, changes):
    x, y = make_data(n_rows)
    kw = dict(max_depth=1, num_bins=8, lambda_reg=0.1)
    plain = fit(x, y, 4, **kw).predict(x)
    folded = fit(x, y, 4, fold_ordered=2, **kw).predict(x)
    assert (not np.array_equal(plain, folded)) == changes


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("trees_per_round", [1, 2])
def test_fold_ordered_rounds_stay_near_plain_boosting(seed, trees_per_round):
    # A brisk learning rate on 400 rows: own-fold scores that moved only by
    # the other folds' gradients drifted apart round over round (training
    # MSE in the thousands by round 40, far worse with two trees a round).
    x, y = make_data(400, seed=seed)
    xe, ye = make_data(2000, seed=seed + 10)
    kw = dict(learning_rate=0.3, n_trees_per_round=trees_per_round)
    plain, folded = fit(x, y, 40, **kw), fit(x, y, 40, fold_ordered=2, **kw)
    mse = lambda m, a, b: np.mean((m.predict(a) - b) ** 2)
    assert mse(folded, x, y) < 1.5 * mse(plain, x, y)
    assert mse(folded, xe, ye) < 1.2 * mse(plain, xe, ye)
    assert not np.array_equal(folded.predict(xe), plain.predict(xe))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_self_score_splits_route_evaluation_rows_on_their_scores(task, tmp_path):
    x, y = make_data(600, task=task)
    xe, ye = make_data(300, seed=1, task=task)
    m = fit(x, y, 12, {"eval_x": xe, "eval_y": ye}, task=task, self_score_splits=True, max_depth=4)
    doc = saved(m, tmp_path)
    nodes = [f for t in doc["model"]["trees"] for f in t["split_features"]]
    assert SCORE_SPLIT in nodes
    margin = m.predict(xe)
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
        loss = -np.mean(ye * np.log(p) + (1 - ye) * np.log(1 - p))
    else:
        loss = np.mean((margin - ye) ** 2)
    assert m.val_loss_history()[-1] == pytest.approx(loss, rel=1e-9)
    loaded = load(doc, tmp_path)
    assert np.array_equal(loaded.predict(xe), margin)
    assert np.array_equal(loaded.predict(x), m.predict(x))


def test_self_score_splits_beat_the_mean_on_small_data():
    # A column of in-sample scores lets each tree chase the noise the earlier
    # trees fitted into a training row's score: on diabetes that model was
    # worse than predicting the mean on two of these four splits.
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True, scaled=False)
    ratios = []
    for split in range(4):
        test = np.random.default_rng(split).permutation(len(y))[:110]
        train = np.setdiff1d(np.arange(len(y)), test)
        m = korvane.KorvaneModel(task="regression", seed=7, self_score_splits=True)
        m.fit(x[train], y[train], 300)
        rmse = np.sqrt(np.mean((m.predict(x[test]) - y[test]) ** 2))
        ratios.append(rmse / np.sqrt(np.mean((y[train].mean() - y[test]) ** 2)))
    assert max(ratios) < 1.0, ratios


@pytest.mark.parametrize("kw", [dict(max_depth=1, stein_leaves=True),
                                dict(max_depth=1, stein_leaves=True, stein_levels=True)])
def test_stein_leaves_leave_small_trees_alone(kw):
    x, y = make_data(300)
    assert np.array_equal(fit(x, y, 4, **kw).predict(x), fit(x, y, 4, max_depth=1).predict(x))


@pytest.mark.parametrize("levels", [False, True])
def test_stein_leaves_act_after_the_leaf_refits(levels, tmp_path):
    # Small data: the trees are grown on an audit split and their leaves
    # refitted on every sampled row; the shrinkage must survive that refit.
    x, y = make_data(300, task="binary")
    plain = fit(x, y, 3, task="binary", max_depth=4)
    shrunk = fit(x, y, 3, task="binary", max_depth=4, stein_leaves=True, stein_levels=levels)
    a, b = trees(plain, tmp_path)[0], trees(shrunk, tmp_path)[0]
    assert a["split_features"] == b["split_features"]
    va, vb = np.array([v for v, _ in leaves(a)]), np.array([v for v, _ in leaves(b)])
    assert not np.array_equal(va, vb)
    assert np.std(vb) < np.std(va)  # pulled toward a common value


def test_sibling_block_correction_rescales_the_round_trees(tmp_path):
    x, y = make_data(500)
    kw = dict(n_trees_per_round=3, colsample_bytree=0.5, seed=3)
    plain = fit(x, y, 1, **kw)
    doc = saved(plain, tmp_path)
    doc["model"]["sibling_block_correction"] = 1.0
    m = load(doc, tmp_path)
    m.fit(x, y, 1)
    assert m.tree_weights() == [1.0, 1.0, 1.0]
    factors = []
    for a, b in zip(trees(plain, tmp_path), trees(m, tmp_path)):
        va, vb = np.array(a["values"]), np.array(b["values"])
        f = vb[np.abs(va) > 1e-9] / va[np.abs(va) > 1e-9]
        assert np.allclose(f, f[0], rtol=1e-12)  # one factor per tree
        factors.append(f[0])
    assert any(abs(f - 1.0) > 1e-4 for f in factors)
    assert all(0.0 <= f <= 2.5 + 1e-12 for f in factors)
    # The rescaled trees explain the training rows at least as well.
    assert np.mean((m.predict(x) - y) ** 2) < np.mean((plain.predict(x) - y) ** 2)


@pytest.mark.parametrize("kw", [
    dict(fold_ordered=5), dict(ordered_boost=True, subsample_rate=0.5),
    dict(ordered_boost=True, subsample_rate=0.6, n_trees_per_round=3),
    dict(leaf_correction=2, leaf_var_shrink=0.5), dict(self_score_splits=True),
    dict(stein_leaves=True, stein_levels=True, n_trees_per_round=2),
])
def test_models_round_trip_through_the_file(kw, tmp_path):
    x, y = make_data(400, task="binary")
    m = fit(x, y, 8, task="binary", **kw)
    assert np.array_equal(load(saved(m, tmp_path), tmp_path).predict(x), m.predict(x))


def test_out_of_sample_mode_changes_the_model():
    x, y = make_data(400)
    plain = fit(x, y, 12, subsample_rate=0.5, seed=2).predict(x)
    ordered = fit(x, y, 12, subsample_rate=0.5, seed=2, ordered_boost=True).predict(x)
    assert not np.array_equal(plain, ordered)
    assert np.all(np.isfinite(ordered))


def test_ordered_techniques_do_not_depend_on_the_thread_count():
    code = """
        import hashlib
        rng = np.random.default_rng(4)
        x = rng.normal(size=(20000, 6))
        y = (x[:, 0] - 2 * x[:, 1] * (x[:, 2] > 0) + 0.5 * rng.normal(size=20000) > 0).astype(float)
        for kw in (dict(fold_ordered=4), dict(fold_ordered=3, n_trees_per_round=2),
                   dict(ordered_boost=True, subsample_rate=0.6, n_trees_per_round=3),
                   dict(leaf_correction=2, stein_leaves=True),
                   dict(self_score_splits=True, stein_leaves=True, stein_levels=True)):
            m = korvane.KorvaneModel(task="binary", num_bins=64, max_depth=4, seed=9, **kw)
            m.fit(x, y, 6)
            print(hashlib.sha256(m.predict(x).tobytes()).hexdigest())
    """
    outputs = [run_python(code, taskset="0").stdout, run_python(code).stdout]
    assert outputs[0].count(b"\n") == 5
    assert outputs[0] == outputs[1]


def test_leaf_correction_refits_the_leaf_experts_on_the_pass_gradients(tmp_path):
    # One leaf over a numeric and a categorical column: grown on the first
    # gradients the expert is a ramp; a pass refits the value by Newton and
    # then the expert on gradients that hold the tree, where the category
    # lookup wins. Its cells are recomputed here from those gradients.
    rng = np.random.default_rng(3)
    n, lr, lam, smooth = 300, 0.4, 1.0, 1.0
    cat = rng.integers(0, 6, n)
    x = np.column_stack([rng.uniform(-2, 2, n), cat.astype(np.float64)])
    y = 1.2 * x[:, 0] + np.array([0.5, -1.0, 2.0, 0.0, -0.5, 1.0])[cat] + 0.1 * rng.normal(size=n)
    kw = dict(max_depth=0, learning_rate=lr, lambda_reg=lam, adaptive_leaf_experts=True,
              cat_lookup_smooth=smooth, cat_features=[False, True])
    fit_kw = {"init_score": np.zeros(n)}
    plain_model = fit(x, y, 1, fit_kw, **kw)
    plain = saved(plain_model, tmp_path)["model"]
    corrected = trees(fit(x, y, 1, fit_kw, leaf_correction=1, **kw), tmp_path)[0]
    assert plain["trees"][0]["cat_lookups"] == [None]
    # Squared error: the pass's gradients are lr x tree - y, each hessian 1.
    g = plain_model.predict(x) - plain["base_score"] - y
    value = -g.sum() / (n + lam)
    assert corrected["values"][0] == pytest.approx(value, rel=1e-12)
    lookup = corrected["cat_lookups"][0]
    assert lookup["feature"] == 1 and lookup["default_value"] == pytest.approx(value, rel=1e-12)
    for c in range(6):
        Gc, Hc = g[cat == c].sum(), float((cat == c).sum())
        cell = (value * smooth - Hc * Gc / (lam + Hc)) / (smooth + Hc)
        assert lookup["bin_values"][c] == pytest.approx(cell, rel=1e-10, abs=1e-12)


def in_sample_rows(words, n):
    return np.array([(words[r // 64] >> (r % 64)) & 1 for r in range(n)], dtype=bool)


# Under n_refine every task of a parallel round that knows its in-bag rows
# keeps them for refinement: ordered boosting's trees count exactly those
# rows in their leaves, out-of-bag honest trees exactly the others. A round
# of one tree keeps no ordered-boosting sets.
@pytest.mark.parametrize("kw,per_round,counts_in_bag", [
    (dict(ordered_boost=True), 3, True),
    (dict(ordered_boost=True), 1, None),
    (dict(honest=True, honest_fraction=0.0), 3, False),
])
def test_parallel_tasks_keep_their_in_bag_rows_for_refinement(kw, per_round, counts_in_bag, tmp_path):
    n, rounds = 500, 3
    x, y = make_data(n)
    m = fit(x, y, rounds, max_depth=2, subsample_rate=0.6, n_trees_per_round=per_round, n_refine=1, seed=5, **kw)
    doc = saved(m, tmp_path)["model"]
    if counts_in_bag is None:
        assert doc["tree_in_sample"] == []
        return
    assert len(doc["tree_in_sample"]) == len(doc["trees"]) == rounds * per_round
    leaf = np.array(m.leaf_indices(x)).reshape(n, -1)
    for t, (tree, words) in enumerate(zip(doc["trees"], doc["tree_in_sample"])):
        assert len(words) == (n + 63) // 64
        bag = in_sample_rows(words, n)
        assert bag.sum() == 300
        counted = bag if counts_in_bag else ~bag
        for v in set(leaf[:, t]):
            assert tree["node_count"][v] == np.sum(leaf[counted, t] == v)
    # The tasks of a round drew different samples.
    assert doc["tree_in_sample"][0] != doc["tree_in_sample"][1]


JOINT_CASES = [
    ("regression", dict(leaf_correction=2, adaptive_leaf_experts=True, cat_lookup_smooth=1.0)),
    ("binary", dict(leaf_correction=1, adaptive_leaf_experts=True, cat_lookup_smooth=2.0, leaf_var_shrink=0.5)),
    ("binary", dict(ordered_boost=True, refine_every=2)),
    ("regression", dict(ordered_boost=True, subsample_rate=0.6, n_trees_per_round=3, n_refine=2, refine_every=3)),
    ("multiclass", dict(ordered_boost=True, refine_every=2, n_refine=1, subsample_rate=0.7)),
]


def joint_data(task, n=400):
    x, y = make_data(n, task="binary" if task == "binary" else "regression")
    x[:, 3] = np.floor(np.abs(x[:, 3]) * 3)  # a small categorical column
    if task == "multiclass":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float64)
    return x, y


@pytest.mark.parametrize("task,kw", JOINT_CASES)
def test_joint_steps_train_and_round_trip(task, kw, tmp_path):
    x, y = joint_data(task)
    m = fit(x, y, 6, task=task, cat_features=[False, False, False, True], seed=3, **kw)
    p = m.predict(x)
    assert np.all(np.isfinite(p))
    assert np.array_equal(load(saved(m, tmp_path), tmp_path).predict(x), p)
    # The combination changes the model it was added to.
    base = {k: v for k, v in kw.items() if k not in ("leaf_correction", "refine_every", "n_refine")}
    other = fit(x, y, 6, task=task, cat_features=[False, False, False, True], seed=3, **base)
    assert not np.array_equal(other.predict(x), p)


def test_joint_steps_do_not_depend_on_the_thread_count():
    code = f"""
        import hashlib
        rng = np.random.default_rng(4)
        x = rng.normal(size=(20000, 6))
        x[:, 5] = np.floor(np.abs(x[:, 5]) * 4)
        signal = x[:, 0] - 2 * x[:, 1] * (x[:, 2] > 0) + 0.5 * x[:, 5] + 0.5 * rng.normal(size=20000)
        for task, kw in {JOINT_CASES!r}:
            y = np.digitize(signal, [-0.5, 0.5]).astype(float) if task == "multiclass" else (
                (signal > 0).astype(float) if task == "binary" else signal)
            m = korvane.KorvaneModel(task=task, num_bins=64, max_depth=4, seed=9,
                                     cat_features=[False] * 5 + [True], **kw)
            m.fit(x, y, 6)
            print(hashlib.sha256(m.predict(x).tobytes()).hexdigest())
    """
    outputs = [run_python(code, taskset="0").stdout, run_python(code).stdout]
    assert len(outputs[0].split()) == len(JOINT_CASES)
    assert outputs[0] == outputs[1]


# A caller's starting margins far from the labels' level: every road that
# keeps scores of its own (out-of-sample sums, bucket and fold tracks, the
# self-score column, the samplers feeding them) must learn the level from
# there and end where a start at the level ends. Techniques that limit every
# step learn a far-off start slowly by design; for those a start at the
# level must match no init_score at all.
def level_data(task, n=600):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 3))
    s = 1.5 * x[:, 0] - x[:, 1] + 0.5 * np.sin(2 * x[:, 2])
    if task == "regression":
        return x, 20 + s + 0.5 * rng.normal(size=n)
    if task == "binary":  # about one row in seven positive
        return x, (s + rng.normal(size=n) > 2.0).astype(np.float64)
    return x, np.digitize(s + 0.5 * rng.normal(size=n), [1.0, 2.5]).astype(np.float64)


def level_margins(task, y):
    if task == "regression":
        return np.array([y.mean()])
    if task == "binary":
        return np.array([np.log(y.mean() / (1 - y.mean()))])
    return np.log(np.bincount(y.astype(int)) / len(y))


def mean_levels(task, margins, n):
    """Mean prediction per output: the value, the probability, each class's probability."""
    if task == "regression":
        return np.array([margins.mean()])
    if task == "binary":
        return np.array([(1 / (1 + np.exp(-margins))).mean()])
    z = margins.reshape(n, -1)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    return (p / p.sum(axis=1, keepdims=True)).mean(axis=0)


def label_spread(task, y):
    if task == "multiclass":
        return np.eye(int(y.max()) + 1)[y.astype(int)].std(axis=0).mean()
    return y.std()


OOS = dict(ordered_boost=True, subsample_rate=0.7)


@pytest.mark.parametrize("task,kw,other", [
    ("regression", OOS, "zero"),
    ("binary", OOS, "zero"),
    ("regression", dict(OOS, use_bootstrap=True), "zero"),
    ("regression", dict(ordered_boost=True), "zero"),
    ("regression", dict(fold_ordered=4), "zero"),
    ("binary", dict(fold_ordered=4), "zero"),
    ("regression", dict(self_score_splits=True), "zero"),
    ("regression", dict(self_score_splits=True, fold_ordered=4), "zero"),
    ("regression", dict(goss_top_rate=0.2, goss_other_rate=0.2), "zero"),
    ("regression", dict(OOS, goss_top_rate=0.2, goss_other_rate=0.1), "zero"),
    ("regression", dict(use_bootstrap=True), "zero"),
    ("multiclass", dict(ordered_boost=True, multi_output_tree=True), "zero"),
    ("multiclass", dict(OOS), "zero"),
    ("multiclass", dict(fold_ordered=4), "zero"),
    ("multiclass", dict(fold_ordered=4, multi_output_tree=True), "zero"),
    ("regression", dict(dart_rate=0.1), "none"),
    ("regression", dict(OOS, dart_rate=0.1), "none"),
    ("regression", dict(max_delta_step=0.5), "none"),
    ("regression", dict(newton_decrement_cap=1.0), "none"),
    ("regression", dict(corrective_block_refit=True), "none"),
])
def test_a_starting_margin_is_learned_from_not_walked_away_from(task, kw, other):
    x, y = level_data(task)
    n = len(y)
    k = 3 if task == "multiclass" else 1
    starts = {"level": np.tile(level_margins(task, y), n), "zero": np.zeros(n * k), "none": None}

    def level(start):
        m = korvane.KorvaneModel(task=task, max_depth=3, learning_rate=0.3, seed=1, num_bins=32, **kw)
        given = {} if start is None else {"init_score": start}
        m.fit(x, y, 80, **given)
        return mean_levels(task, m.predict(x, **given), n)

    at_level, from_other = level(starts["level"]), level(starts[other])
    assert np.abs(at_level - from_other).max() <= 0.05 * label_spread(task, y)


def test_goss_rows_count_as_in_sample_for_the_out_of_sample_scores():
    # GOSS leaves out the rows with the smallest gradients, no random share:
    # extrapolated from them, the blended gradients drove a long fit back
    # toward the mean. No GOSS tree leaves a row out, so the fit is the one
    # without row sampling, and its training error keeps falling.
    x, y = make_data(2000, task="regression")
    goss = dict(ordered_boost=True, goss_top_rate=0.2, goss_other_rate=0.1, learning_rate=0.1, seed=7)
    sampled, whole = fit(x, y, 300, subsample_rate=0.7, **goss), fit(x, y, 300, **goss)
    np.testing.assert_array_equal(sampled.predict(x), whole.predict(x))
    rmse = [np.sqrt(np.mean((y - np.asarray(sampled.predict_truncated(x, t))) ** 2)) for t in (100, 200, 300)]
    assert rmse[0] > rmse[1] > rmse[2]


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-15)
    return 2 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))


def small_problem(task, n_train, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_train + 400, 4))
    if task == "poisson":
        y = rng.poisson(np.exp(3 + 0.6 * x[:, 0] + 0.4 * x[:, 1] * x[:, 2])).astype(np.float64)
    else:
        y = 2 * x[:, 0] + rng.standard_normal(n_train + 400)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


@pytest.mark.parametrize("task,kw,ratio", [
    ("regression", {}, 1.3),
    ("poisson", {}, 1.5),
    ("poisson", dict(cyclic_features=True), 1.5),
])
@pytest.mark.parametrize("seed", [0, 1])
def test_out_of_sample_mode_below_the_tracked_rows_fits_as_at_them(task, kw, ratio, seed):
    # Below 100 rows the out-of-sample loss is not tracked, and nothing held
    # the blended gradients back: the fit ran off to several times the mean
    # model's loss (RMSE 7.2 at 99 rows, 1.6 at 100).
    def test_loss(n_train):
        x, y, tx, ty = small_problem(task, n_train, seed)
        m = korvane.KorvaneModel(task=task, ordered_boost=True, subsample_rate=0.7, seed=1, **kw)
        m.fit(x, y, 100)
        mean = np.full(len(ty), y.mean())
        if task == "poisson":
            return poisson_deviance(ty, m.predict(tx)), poisson_deviance(ty, mean)
        return np.sqrt(np.mean((m.predict(tx) - ty) ** 2)), np.sqrt(np.mean((mean - ty) ** 2))

    (below, mean_below), (at, _) = test_loss(99), test_loss(100)
    assert below < mean_below
    assert below <= ratio * at


def test_out_of_sample_poisson_fit_keeps_pace_with_the_plain_fit():
    # The tracker scores the extrapolated log-means by the Poisson loss: by
    # their squared distance to the counts they hardly ever improved, every
    # later leaf was shrunk to a quarter, and the fit lagged far behind
    # (deviance 1.78 against the plain fit's 1.40 at 100 rounds).
    rng = np.random.default_rng(5)
    x = rng.standard_normal((4000, 4))
    y = rng.poisson(np.exp(1 + 0.6 * x[:, 0] + 0.4 * x[:, 1] * x[:, 2])).astype(np.float64)
    kw = dict(task="poisson", seed=1, learning_rate=0.1, cyclic_features=True, cyclic_partner_features=True)
    losses = []
    for extra in ({}, OOS):
        m = korvane.KorvaneModel(**kw, **extra)
        m.fit(x[:3000], y[:3000], 100)
        losses.append(poisson_deviance(y[3000:], m.predict(x[3000:])))
    assert losses[1] <= 1.1 * losses[0]


def noise_free(task, n_train, seed=0):
    # A line, counts equal to a log-linear mean, labels split by a line.
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_train + 1000, 4))
    if task == "regression":
        y = 10 * x[:, 0] + 50
    elif task == "poisson":
        y = np.round(np.exp(1 + 0.5 * x[:, 0]))
    else:
        y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.float64)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def task_error(task, y, pred):
    if task == "poisson":
        return poisson_deviance(y, pred)
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -pred, pred))))
    return float(np.sqrt(np.mean((pred - y) ** 2)))


@pytest.mark.parametrize("task", ["regression", "poisson", "binary"])
@pytest.mark.parametrize("rate", [0.5, 0.7])
@pytest.mark.parametrize("n_train", [100, 600])
def test_out_of_sample_mode_keeps_fitting_a_noise_free_target(task, rate, n_train):
    # The blend's gradients once fed the leaves: they drove the blend onto
    # the labels, so the training scores made up for the out-of-sample
    # error, amplified by w / (1 - w) as the ramp took w towards 1, and a
    # noise-free line's training RMSE rose from 0.64 at 100 rounds to 1.59
    # at 600 (test 0.77 to 1.22; ordered_boost alone 0.05 and 0.39).
    x, y, tx, ty = noise_free(task, n_train)

    def errors(rounds, **kw):
        m = korvane.KorvaneModel(task=task, ordered_boost=True, learning_rate=0.1, seed=7, **kw)
        m.fit(x, y, rounds)
        return task_error(task, y, m.predict(x)), task_error(task, ty, m.predict(tx))

    (train100, test100), (train300, test300), (train600, _) = (
        errors(r, subsample_rate=rate) for r in (100, 300, 600))
    assert train100 > train300 > train600
    assert test300 < test100
    _, alone300 = errors(300)
    assert test300 <= 2.0 * alone300


@pytest.mark.parametrize("task,kw", [
    ("poisson", dict(fold_ordered=4)),
    ("poisson", dict(fold_ordered=2)),
    ("regression", dict(fold_ordered=4)),
    ("poisson", OOS),
])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_hierarchical_shrinkage_of_refit_leaves_keeps_the_training_loss_falling(task, kw, seed):
    # Trees grown on own-fold or blended gradients get their leaves refit on
    # the model's own; the parent values the shrinkage pulls them toward were
    # left on the growth gradients, and the training loss walked up round
    # after round (poisson, 60 rows, seed 1: deviance 0.91 at 20 rounds,
    # 26.1 at 100).
    x, y, _, _ = small_problem(task, 60, seed)

    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, hierarchical_shrinkage=10.0, **kw)
    m.fit(x, y, 100)
    losses = [task_error(task, y, np.asarray(m.predict_truncated(x, r))) for r in (20, 60, 100)]
    assert losses[0] >= losses[1] >= losses[2]
    assert losses[2] <= 0.75 * losses[0]  # still fitting, not stalled
