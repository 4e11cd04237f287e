"""Refinement of finished single-output trees (n_refine, the refine_every
sweep, leaf terms, weak-split pruning), leaf-split passes, the post-fit
tunings, binary category offsets, the corrective block refit and the
vertical prior, seen through predictions and the model file."""
import math
import os

import numpy as np
import pytest

import korvane
from model_files import LEAF, saved
from test_fit_binned import run_python


def reachable_leaves(tree):
    """Leaves reachable from the root (collapsed nodes keep their children)."""
    out, stack = [], [0]
    while stack:
        v = stack.pop()
        if tree["split_features"][v] == LEAF:
            out.append(v)
        else:
            stack += [tree["left_children"][v], tree["right_children"][v]]
    return sorted(out)


def step_problem(n=600, seed=0, scale=1.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = scale * (np.where(x[:, 0] > 0, 2.0, -1.0) + 0.3 * x[:, 1])
    return x, y


def test_one_refinement_pass_gives_each_leaf_twice_its_mean_residual(tmp_path):
    # lr 0.3: the least-squares step factor 1 / 0.3 is limited to 2, so each
    # leaf adds 0.6 x the mean residual of its rows.
    x, y = step_problem()
    m = korvane.KorvaneModel(task="regression", learning_rate=0.3, lambda_reg=0.0, max_depth=1, n_refine=1)
    m.fit(x, y, 1)
    doc = saved(m, tmp_path)["model"]
    tree = doc["trees"][0]
    leaf = np.array(m.leaf_indices(x)).reshape(-1)
    base = doc["base_score"]
    assert len(set(leaf)) == 2
    for v in set(leaf):
        rows = leaf == v
        assert tree["values"][v] == pytest.approx(2.0 * np.mean(y[rows] - base), rel=1e-12)
    np.testing.assert_allclose(m.predict(x), base + 0.6 * np.array(
        [np.mean(y[leaf == v] - base) for v in leaf]), rtol=1e-12, atol=1e-12)


def test_refinement_prunes_weak_splits_and_keeps_strong_ones(tmp_path):
    # On a target of scale 1e-4 no split is worth its hessian: every tree
    # collapses to its root. At scale 1 the step on x0 stays.
    for scale, expect_split in [(1e-4, False), (1.0, True)]:
        x, y = step_problem(scale=scale)
        m = korvane.KorvaneModel(task="regression", learning_rate=0.3, max_depth=3, n_refine=1)
        m.fit(x, y, 3)
        trees = saved(m, tmp_path)["model"]["trees"]
        if not expect_split:
            assert all(reachable_leaves(t) == [0] for t in trees)
        else:
            root = trees[0]
            assert root["split_features"][0] == 0 and len(reachable_leaves(root)) >= 2


def sweep_reference(trees, leaf, y, base, lr, lam, alpha, count_shrink=0.0):
    """The refine_every sweep written out for leaf values only (regression)."""
    values = [list(t) for t in trees]
    n = len(y)
    score = base + lr * sum(np.array(values[t])[leaf[:, t]] for t in range(len(values)))
    for t in range(len(values)):
        score = score - lr * np.array(values[t])[leaf[:, t]]
        g = score - y
        for v in set(leaf[:, t]):
            rows = leaf[:, t] == v
            c = rows.sum()
            new = -g[rows].sum() / (c + lam * max(10.0 / c, 1.0)) * c / (count_shrink + c)
            values[t][v] = values[t][v] + alpha * (new - values[t][v]) if alpha < 1 else new
        score = score + lr * np.array(values[t])[leaf[:, t]]
    return values


# Ordered boosting shrinks every refitted leaf by c / (2 + c), c its rows,
# before the damping, as it does the new trees' leaves.
@pytest.mark.parametrize("ordered,count_shrink", [(False, 0.0), (True, 2.0)])
def test_refine_every_moves_leaves_by_refine_alpha(ordered, count_shrink, tmp_path):
    x, y = step_problem()
    plain = korvane.KorvaneModel(task="regression", learning_rate=0.5, max_depth=2, ordered_boost=ordered)
    plain.fit(x, y, 2)
    before = [t["values"] for t in saved(plain, tmp_path)["model"]["trees"]]
    leaf = np.array(plain.leaf_indices(x)).reshape(len(y), 2)
    base = saved(plain, tmp_path)["model"]["base_score"]
    for alpha in (0.5, 1.0):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.5, max_depth=2, refine_every=2,
                                 refine_alpha=alpha, ordered_boost=ordered)
        m.fit(x, y, 2)
        got = [t["values"] for t in saved(m, tmp_path)["model"]["trees"]]
        want = sweep_reference(before, leaf, y, base, 0.5, 1.0, alpha, count_shrink)
        for t in range(2):
            for v in set(leaf[:, t]):
                assert got[t][v] == pytest.approx(want[t][v], rel=1e-9, abs=1e-12)
        assert got != before


def test_early_stopping_keeps_the_leaves_whose_loss_was_recorded(tmp_path):
    # Later sweeps refit the early trees; the cut restores them, so the kept
    # model's evaluation loss is the recorded best.
    x, y = step_problem(n=800, seed=3)
    m = korvane.KorvaneModel(task="regression", learning_rate=0.5, max_depth=3, refine_every=1,
                             early_stopping_rounds=3)
    m.fit(x[:500], y[:500], 60, eval_x=x[500:], eval_y=y[500:])
    best = min(m.val_loss_history())
    assert m.n_trees() < 60
    assert np.mean((m.predict(x[500:]) - y[500:]) ** 2) == pytest.approx(best, rel=1e-12)


def history_loss(task, y, out):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-out)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if task == "poisson":
        mu = np.maximum(out, 1e-15)
        return float(2 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu), mu)))
    return float(np.mean((y - out) ** 2))


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("every, rounds", [(5, 20), (5, 22), (1, 7), (3, 3)])
def test_each_entry_of_the_history_is_the_model_after_its_round(task, every, rounds):
    # A round that ends with a sweep records the loss of the refitted trees:
    # the last entry is the finished model's, whether or not the last round
    # swept, and each entry is what the first trees of that round give.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(700, 4))
    f = x[:, 0] + np.sin(2 * x[:, 1])
    y = {"regression": f + 0.3 * rng.normal(size=700),
         "binary": (rng.random(700) < 1 / (1 + np.exp(-2 * f))).astype(float),
         "poisson": rng.poisson(np.exp(0.5 * f)).astype(float)}[task]
    m = korvane.KorvaneModel(task=task, learning_rate=0.3, max_depth=3, refine_every=every, seed=2)
    m.fit(x[:450], y[:450], rounds, eval_x=x[450:], eval_y=y[450:])
    hist = m.val_loss_history()
    assert len(hist) == rounds
    assert hist[-1] == pytest.approx(history_loss(task, y[450:], m.predict(x[450:])), rel=1e-9)
    # Early stopping then picks from true values: the kept model's loss is
    # the best entry.
    m = korvane.KorvaneModel(task=task, learning_rate=0.3, max_depth=3, refine_every=every, seed=2,
                             early_stopping_rounds=2)
    m.fit(x[:450], y[:450], 60, eval_x=x[450:], eval_y=y[450:])
    assert min(m.val_loss_history()) == pytest.approx(
        history_loss(task, y[450:], m.predict(x[450:])), rel=1e-9)


def test_leaf_split_passes_grow_the_trees(tmp_path):
    x, y = step_problem()
    counts = []
    for passes in (0, 1):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.3, max_depth=1, n_leaf_splits=passes)
        m.fit(x, y, 4)
        counts.append([len(reachable_leaves(t)) for t in saved(m, tmp_path)["model"]["trees"]])
    assert counts[0] == [2] * 4
    assert sum(counts[1]) > sum(counts[0])


def linear_problem(n=3000, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, 3))
    y = 3 * x[:, 0] + x[:, 1] - 0.5 * x[:, 2]
    return x, y


def test_leaf_linear_slopes_are_kept_when_they_help(tmp_path):
    x, y = linear_problem()
    ds = korvane.KorvaneDataset(x[:2000], y[:2000], eval_x=x[2000:], eval_y=y[2000:])
    mse, docs = {}, {}
    for name, extra in [("plain", {}), ("linear", {"leaf_linear": True}),
                        ("quadratic", {"leaf_linear": True, "leaf_quadratic": True})]:
        m = korvane.KorvaneModel(task="regression", learning_rate=0.5, max_depth=2, n_refine=2, **extra)
        m.fit_binned(ds, 6)
        mse[name] = np.mean((m.predict(x[2000:]) - y[2000:]) ** 2)
        docs[name] = saved(m, tmp_path)["model"]
        again = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
        np.testing.assert_array_equal(again.predict(x[2000:]), m.predict(x[2000:]))
    slopes = [s for t in docs["linear"]["trees"] for s in t["ramp_slopes"]]
    assert any(s != 0 for s in slopes)
    assert docs["linear"]["trees"][0]["ramp_features"][:3] == [0, 1, 2]
    assert mse["linear"] < 0.5 * mse["plain"]
    quad = docs["quadratic"]["trees"][0]
    assert quad["quad_pairs"] == [[0, 1], [0, 2], [1, 2]] and quad["quad_n_interactions"] == 3


def test_soft_bandwidth_without_evaluation_rows(tmp_path):
    x, y = step_problem()
    plain = korvane.KorvaneModel(task="regression", learning_rate=0.3, max_depth=2, seed=2)
    plain.fit(x, y, 5)
    fixed = korvane.KorvaneModel(task="regression", learning_rate=0.3, max_depth=2, seed=2, soft_leaf_bandwidth=0.8)
    fixed.fit(x, y, 5)
    auto = korvane.KorvaneModel(task="regression", learning_rate=0.3, max_depth=2, seed=2, soft_leaf_bandwidth=-0.5)
    auto.fit(x, y, 5)
    assert saved(fixed, tmp_path)["model"]["soft_predict_bandwidth"] == 0.8
    assert saved(auto, tmp_path)["model"]["soft_predict_bandwidth"] == 0.0
    np.testing.assert_array_equal(auto.predict(x), plain.predict(x))
    assert saved(fixed, tmp_path)["model"]["trees"][0]["values"] != saved(plain, tmp_path)["model"]["trees"][0]["values"]
    again = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(again.predict(x), plain.predict(x))


def category_problem(n=1200, seed=5):
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 5, size=n).astype(float)
    x = np.c_[rng.normal(size=n), c + 0.3]
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-(x[:, 0] + c - 2)))).astype(float)
    return x, y


def test_binary_category_offsets_are_clamped_newton_steps(tmp_path):
    # One pass from the scores of the trees: the twin without offsets
    # predicts exactly those scores.
    x, y = category_problem()
    settings = dict(task="binary", cat_features=[False, True], max_depth=2, seed=3)
    twin = korvane.KorvaneModel(**settings)
    twin.fit(x, y, 2)
    m = korvane.KorvaneModel(cat_offset_smooth=2.0, cat_offset_passes=1, **settings)
    m.fit(x, y, 2)
    maps = saved(m, tmp_path)["model"]["cat_offset_maps"]
    got = {int(k): v for k, v in (maps[1].items() if isinstance(maps[1], dict) else maps[1])}
    assert len(maps[0]) == 0
    p = 1 / (1 + np.exp(-twin.predict(x)))
    assert sorted(got) == [0, 1, 2, 3, 4]
    for key in range(5):
        rows = np.floor(x[:, 1]) == key
        g, h = np.sum(p[rows] - y[rows]), np.sum(p[rows] * (1 - p[rows]))
        assert got[key] == pytest.approx(np.clip(-g / (2.0 + h), -2, 2), rel=1e-9)
    np.testing.assert_allclose(m.predict(x), twin.predict(x) + [got[int(c)] for c in np.floor(x[:, 1])],
                               rtol=0, atol=1e-12)
    again = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(again.predict(x), m.predict(x))
    reg = korvane.KorvaneModel(task="regression", cat_features=[False, True], cat_offset_smooth=2.0,
                               cat_offset_passes=1)
    reg.fit(x, y, 2)
    assert len(saved(reg, tmp_path)["model"]["cat_offset_maps"]) == 0


@pytest.mark.parametrize("start", ["none", "far", "per row", "vertical_init"])
def test_category_offsets_are_newton_steps_around_the_starting_margins(tmp_path, start):
    # The twin without offsets predicts the scores the offsets start from:
    # the caller's margins (or the vertical prior) plus the trees.
    x, y = category_problem()
    settings = dict(task="binary", cat_features=[False, True], max_depth=2, seed=3,
                    vertical_init=start == "vertical_init")
    rng = np.random.default_rng(2)
    init = {"far": np.full(len(y), 3.0), "per row": rng.normal(scale=1.5, size=len(y))}.get(start)
    given = {} if init is None else {"init_score": init}
    twin = korvane.KorvaneModel(**settings)
    twin.fit(x, y, 3, **given)
    m = korvane.KorvaneModel(cat_offset_smooth=2.0, cat_offset_passes=1, **settings)
    m.fit(x, y, 3, **given)
    maps = saved(m, tmp_path)["model"]["cat_offset_maps"]
    got = {int(k): v for k, v in (maps[1].items() if isinstance(maps[1], dict) else maps[1])}
    p = 1 / (1 + np.exp(-twin.predict(x, **given)))
    for key in range(5):
        rows = np.floor(x[:, 1]) == key
        g, h = np.sum(p[rows] - y[rows]), np.sum(p[rows] * (1 - p[rows]))
        assert got[key] == pytest.approx(np.clip(-g / (2.0 + h), -2, 2), rel=1e-9, abs=1e-12)


def offset_problem(task, n=1500):
    """Three categorical columns of 5, 12 and 30 levels and three numeric
    ones; rows split 60/20/20."""
    rng = np.random.default_rng(4)
    codes = [rng.integers(0, k, n) for k in (5, 12, 30)]
    effects = [rng.normal(scale=s, size=k) for s, k in ((1.0, 5), (0.7, 12), (0.5, 30))]
    xn = rng.normal(size=(n, 3))
    f = sum(e[c] for e, c in zip(effects, codes)) + 0.8 * xn[:, 0] - 0.5 * xn[:, 1] + 0.3 * xn[:, 2] ** 2
    if task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-f))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(float)
    else:
        y = 5 + f + rng.normal(size=n)
    x = np.column_stack([np.column_stack(codes).astype(float), xn])
    a, b = int(0.6 * n), int(0.8 * n)
    return (x[:a], y[:a]), (x[a:b], y[a:b]), (x[b:], y[b:])


@pytest.mark.parametrize("task", ["binary", "poisson", "regression"])
def test_category_offsets_from_a_far_start_end_near_the_fit_at_the_level(task):
    # From 3 either side of the level the offsets took up the start's
    # distance as if it were category signal: binary test loss 1.14 and
    # 1.30 against 0.58 at the level and 0.69 for the prior.
    (x, y), (ex, ey), (tx, ty) = offset_problem(task)
    level = y.mean() if task == "regression" else math.log(y.mean())
    if task == "binary":
        level = math.log(y.mean() / (1 - y.mean()))
    losses = {}
    for shift in (0.0, 3.0, -3.0):
        start = level + shift
        m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, cat_features=[True] * 3 + [False] * 3,
                                 cat_offset_smooth=10.0, cat_offset_passes=2)
        m.fit(x, y, 60, eval_x=ex, eval_y=ey, init_score=np.full(len(y), start),
              eval_init_score=np.full(len(ey), start))
        losses[shift] = offset_loss(task, ty, m.predict(tx, init_score=np.full(len(ty), start)))
    prior = offset_loss(task, ty, np.full(len(ty), math.exp(level) if task == "poisson" else level))
    for shift in (3.0, -3.0):
        assert losses[shift] <= 1.3 * losses[0.0], losses
        assert losses[shift] < prior, (losses, prior)


def offset_loss(task, y, out):
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, np.where(y > 0.5, -out, out))))
    if task == "poisson":
        mu = np.maximum(out, 1e-12)
        return float(np.mean(2 * (np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0) - (y - mu))))
    return float(np.sqrt(np.mean((y - out) ** 2)))


def test_corrective_block_refit_weights(tmp_path):
    x, y = step_problem(n=800)
    weights = {}
    for trees in (15, 100):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.05, max_depth=2, corrective_block_refit=True)
        m.fit(x, y, trees)
        weights[trees] = m.tree_weights()
        again = korvane.KorvaneModel.load_model(str(saved(m, tmp_path) and tmp_path / "m.json"))
        np.testing.assert_array_equal(again.predict(x), m.predict(x))
    assert weights[15] == [1.0] * 15
    w = weights[100]
    starts = [100 * b // 16 for b in range(16)] + [100]
    for b in range(16):
        block = w[starts[b]:starts[b + 1]]
        assert len(set(block)) == 1
    assert len(set(w)) > 1


@pytest.mark.parametrize("task,learning_rate,depth,accepted", [
    ("regression", 0.01, 2, True),
    ("regression", 0.3, 3, False),
    ("binary", 0.01, 2, True),
    ("binary", 0.3, 3, False),
])
def test_corrective_refit_accepts_only_an_improvement_over_the_ensemble(task, learning_rate, depth, accepted):
    # An under-fitted ensemble (tiny steps) gains from larger block weights;
    # a well-fitted one gains nothing the checks let through, so its weights
    # stay 1. The "before" losses are those of the whole ensemble: measured
    # with no trees, nearly every refit would pass.
    r = np.random.default_rng(11)
    x = r.normal(size=(600, 3))
    y = 3.0 * x[:, 0] + r.normal(size=600)
    if task == "binary":
        y = (y > 0).astype(np.float64)
    settings = dict(task=task, num_bins=32, max_depth=depth, learning_rate=learning_rate,
                    corrective_audit_fraction=0.3)
    refit = korvane.KorvaneModel(corrective_block_refit=True, **settings)
    refit.fit(x, y, 40)
    plain = korvane.KorvaneModel(**settings)
    plain.fit(x, y, 40)
    w = np.array(refit.tree_weights())
    if not accepted:
        assert np.all(w == 1.0)
        np.testing.assert_array_equal(refit.predict(x), plain.predict(x))
        return
    assert np.all(w > 1.0)

    def loss(m):
        p = m.predict(x)
        if task == "binary":
            return np.mean(np.logaddexp(0.0, np.where(y > 0.5, -p, p)))
        return np.mean((y - p) ** 2)

    assert loss(refit) < loss(plain)


def test_vertical_prior_starts_the_scores(tmp_path):
    # The prior is fitted before the rounds: a one-round twin saves the same
    # prior that the model of no rounds predicts with.
    x, y = step_problem()
    m = korvane.KorvaneModel(task="regression", vertical_init=True)
    m.fit(x, y, 0)
    twin = korvane.KorvaneModel(task="regression", vertical_init=True)
    twin.fit(x, y, 1)
    prior = saved(twin, tmp_path)["model"]["vertical_prior"]
    assert any(abs(e) > 1e-12 for eff in prior["effects"] for e in eff)

    def margin(row):
        t = prior["mean"]
        for f, (edges, eff) in enumerate(zip(prior["edges"], prior["effects"])):
            if len(eff) < 2:
                continue
            v = row[f]
            b = int(np.searchsorted(edges, v, side="left")) if math.isfinite(v) else len(edges) + 1
            t += eff[b]
        return t

    np.testing.assert_array_equal(m.predict(x[:50]), [margin(r) for r in x[:50]])
    again = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(again.predict(x), twin.predict(x))
    twin.fit(x, y, 1, init_score=np.zeros(len(y)))
    assert saved(twin, tmp_path)["model"]["vertical_prior"]["effects"] == []


def test_refinement_does_not_depend_on_the_thread_count():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(8)
        x = rng.normal(size=(9000, 4))
        y = x[:, 0] * np.where(x[:, 1] > 0, 2.0, -1.0) + x[:, 2] + rng.normal(size=9000)
        out = []
        for kw in [dict(n_refine=2, leaf_linear=True, leaf_quadratic=True, refine_every=3, n_leaf_splits=1),
                   dict(vertical_init=True, corrective_block_refit=True, corrective_audit_fraction=0.3)]:
            m = korvane.KorvaneModel(task="regression", max_depth=3, seed=4, **kw)
            m.fit(x, y, 20)
            out.append(m.predict(x).tobytes().hex())
        print(out)
    """
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert len(pinned) > 1000
    assert pinned == free


def poisson_deviance(y, mu):
    t = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(2.0 * np.mean(t - (y - mu)))


@pytest.mark.parametrize("kw", [dict(n_refine=2), dict(n_leaf_splits=1)])
def test_poisson_refinement_stays_on_the_poisson_loss(kw):
    # Refit on squared error of the log-mean margin, a count of 10 pulls a
    # leaf's margin up by ~10: the predictions blew up to hundreds of
    # thousands. On the loss's own Newton steps the refit keeps the fit.
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(1600, 4))
    y = rng.poisson(np.exp(1.5 * x[:, 0] + np.where(x[:, 1] > 0.5, 0.8, 0.0))).astype(float)
    fit, test = slice(0, 1200), slice(1200, None)
    plain = korvane.KorvaneModel(task="poisson", learning_rate=0.05, max_depth=3)
    plain.fit(x[fit], y[fit], 150)
    m = korvane.KorvaneModel(task="poisson", learning_rate=0.05, max_depth=3, **kw)
    m.fit(x[fit], y[fit], 150)
    base = poisson_deviance(y[test], np.asarray(plain.predict(x[test])))
    refit = poisson_deviance(y[test], np.asarray(m.predict(x[test])))
    mean = poisson_deviance(y[test], np.full(len(y[test]), y[fit].mean()))
    assert base < 0.9 * mean
    assert refit < 1.1 * base
    assert np.asarray(m.predict(x)).max() < 3.0 * y.max()


def margin_problem(n=800, seed=6):
    """Targets whose larger part is a known margin of x2 and the rest a step on x0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    margin = 6.0 * x[:, 2]
    return x, margin + np.where(x[:, 0] > 0, 1.0, -1.0) + 0.3 * rng.normal(size=n), margin


@pytest.mark.parametrize("kw", [dict(n_refine=2), dict(n_leaf_splits=1), dict(n_refine=1, n_leaf_splits=1)])
def test_refinement_starts_from_the_init_score(kw, tmp_path):
    # The trees learn y - init_score. Refit from base_score they would learn
    # y again, and init_score + trees would hold the margin twice (an error
    # of about 5 on these rows).
    x, y, margin = margin_problem()

    def rmse(**more):
        m = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=2, **more)
        m.fit(x[:600], y[:600], 60, init_score=margin[:600])
        base = saved(m, tmp_path)["model"]["base_score"]
        return float(np.sqrt(np.mean((margin[600:] + np.asarray(m.predict(x[600:])) - base - y[600:]) ** 2)))
    plain = rmse()
    assert plain < 0.4
    assert rmse(**kw) < 1.1 * plain


@pytest.mark.parametrize("kw", [dict(n_refine=2), dict(n_leaf_splits=1)])
def test_multiclass_refinement_starts_from_the_init_score(kw, tmp_path):
    rng = np.random.default_rng(9)
    x = rng.normal(size=(900, 3))
    margin = np.stack([8.0 * x[:, 2], -8.0 * x[:, 2], np.zeros(900)], axis=1)
    y = np.argmax(margin + np.stack([x[:, 0], np.zeros(900), -x[:, 0]], axis=1)
                  + rng.gumbel(size=(900, 3)) * 0.3, axis=1).astype(float)

    def logloss(**more):
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, max_depth=2, **more)
        m.fit(x[:600], y[:600], 40, init_score=margin[:600].reshape(-1))
        base = np.array(saved(m, tmp_path)["model"]["class_base_scores"])
        z = margin[600:] + np.asarray(m.predict(x[600:])).reshape(300, 3) - base
        z -= z.max(axis=1, keepdims=True)
        p = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
        return float(-np.mean(np.log(p[np.arange(300), y[600:].astype(int)])))
    plain = logloss()
    # Refit from the class base scores, the trees would take in the margins
    # again and the loss would be many times plain's; a refit moves each tree
    # a little further toward its in-sample fit, hence the margin above plain.
    assert logloss(**kw) < 1.25 * plain


@pytest.mark.parametrize("kw", [dict(n_refine=2), dict(n_leaf_splits=1)])
def test_refinement_starts_from_the_vertical_prior(kw):
    # The prior takes the additive part; refit from base_score the trees
    # took it as well, and the prediction (which starts at the prior) held
    # it twice.
    x, y, _ = margin_problem(seed=7)
    fit, test = slice(0, 600), slice(600, None)
    plain = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=2, vertical_init=True)
    plain.fit(x[fit], y[fit], 60)
    m = korvane.KorvaneModel(task="regression", learning_rate=0.1, max_depth=2, vertical_init=True, **kw)
    m.fit(x[fit], y[fit], 60)

    def rmse(model):
        return float(np.sqrt(np.mean((np.asarray(model.predict(x[test])) - y[test]) ** 2)))
    assert rmse(m) < 1.1 * rmse(plain)


@pytest.mark.parametrize("kw", [dict(n_refine=2), dict(n_refine=2, refine_alpha=0.5),
                                dict(n_refine=1, refine_every=25)])
def test_multiclass_refinement_keeps_the_trees_weight(kw):
    # A tree adds learning_rate x its values to the margins; a refit that
    # wrote the Newton step of the margin itself shrank every tree by the
    # learning rate, pass after pass, back toward the class prior.
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    x, y = np.ascontiguousarray(x, dtype=float), y.astype(float)
    order = np.random.default_rng(0).permutation(len(y))
    fit, test = order[:1000], order[1000:]

    def logloss(rows, m):
        z = np.asarray(m.predict(x[rows])).reshape(len(rows), -1)
        z -= z.max(axis=1, keepdims=True)
        lp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return float(-lp[np.arange(len(rows)), y[rows].astype(int)].mean())
    plain = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7)
    plain.fit(x[fit], y[fit], 100)
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, **kw)
    m.fit(x[fit], y[fit], 100)
    assert logloss(fit, m) < 2.0 * logloss(fit, plain) + 0.01
    assert logloss(test, m) < 1.2 * logloss(test, plain)


def far_margin_counts(n=1000, seed=0):
    """Counts of mean ~20 on one integer column, with starting margins near
    0: the first trees carry a log-mean gap of about 3."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 5000, n).astype(float).reshape(-1, 1)
    y = rng.poisson(np.exp(np.clip(0.3 * x[:, 0], -3, 3))).astype(float)
    return x, y, rng.normal(size=n) * 0.5


def diabetes_counts():
    """The diabetes targets as counts (y / 10 rounded), log mean ~2.7."""
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_diabetes(return_X_y=True)
    return x, np.round(y / 10), np.random.default_rng(0).normal(size=len(y)) * 0.5


@pytest.mark.parametrize("problem,depth,rounds,train", [
    (far_margin_counts, 6, 10, slice(None)),
    (diabetes_counts, 4, 100, slice(0, 300)),
])
def test_poisson_refinement_from_starting_margins_keeps_the_fit(problem, depth, rounds, train):
    # Margins far below the counts: a Newton step of the Poisson loss from
    # there overshoots by about count / mean, and the refits' scores grew
    # past any bound (deviances of 1e60 and more, or inf).
    x, y, noise = problem()
    test = slice(None) if train == slice(None) else slice(train.stop, None)
    starts = {"none": None, "constant": np.full(len(y), 0.3), "per-row": noise}
    for start_name, start in starts.items():
        def deviance(**kw):
            m = korvane.KorvaneModel(task="poisson", max_depth=depth, **kw)
            m.fit(x[train], y[train], rounds, init_score=None if start is None else start[train])
            p = np.asarray(m.predict(x[test], init_score=None if start is None else start[test]))
            assert np.all(np.isfinite(p)), (start_name, kw)
            return poisson_deviance(y[test], p)
        plain = deviance()
        for kw in [dict(n_refine=1), dict(n_refine=2), dict(n_leaf_splits=2), dict(refine_every=10),
                   dict(n_refine=1, n_leaf_splits=1)]:
            assert deviance(**kw) <= 1.2 * plain, (start_name, kw, plain)
        # Leaf slopes keep Newton candidates; the step search alone holds them.
        assert deviance(leaf_linear=True, n_refine=2) <= 2.0 * plain, start_name
