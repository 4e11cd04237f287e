"""Row and feature sampling: bagging, GOSS, column samples, feature views,
cyclic and main-effect rounds, the usage-weighted sample, and their
independence of the thread count."""
import json
import os

import numpy as np
import pytest

import korvane
from test_fit_binned import run_python

LEAF = 0xFFFFFFFF


def make_data(n, n_features, seed=0, task="regression", dominant=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2 % n_features])
    if dominant:  # feature 0 alone drives the target
        signal = 4.0 * x[:, 0] + 0.2 * x[:, 1]
    if task == "binary":
        return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    return x, signal + 0.3 * rng.normal(size=n)


def trees_of(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


def split_features(tree):
    return {f for f in tree["split_features"] if f != LEAF}


def with_file_settings(m, tmp_path, **settings):
    """The model saved, its file edited with settings that only a model file
    carries, and loaded again."""
    path = tmp_path / "settings.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"].update(settings)
    path.write_text(json.dumps(doc))
    return korvane.KorvaneModel.load_model(str(path))


def fitted(tmp_path, n, n_features, rounds, dominant=False, **kw):
    x, y = make_data(n, n_features, dominant=dominant)
    kw.setdefault("num_bins", 16)
    kw.setdefault("max_depth", 3)
    m = korvane.KorvaneModel(**kw)
    m.fit(x, y, rounds)
    return m, x, trees_of(m, tmp_path)


def check_half_rows(trees, m, x):
    assert all(t["node_count"][0] == 100 for t in trees)


def check_no_rows(trees, m, x):
    assert all(t["split_features"] == [LEAF] for t in trees)
    # Every tree is a leaf of value 0: the predictions are the base score,
    # the mean target of regression.
    assert all(t["values"] == [0.0] for t in trees)
    assert np.all(m.predict(x) == np.mean(make_data(3, 2)[1]))


def check_goss_root(trees, m, x):
    for t in trees:
        assert t["node_count"][0] == 30
        # 20 top rows of hessian 1 and 10 rest rows weighted (1 - 0.2) / 0.1.
        assert t["node_h_sum"][0] == pytest.approx(20 + 10 * 8.0)


def at_most(k):
    def check(trees, m, x):
        used = [split_features(t) for t in trees]
        assert all(len(u) <= k for u in used)
        assert len(set().union(*used)) > k  # the trees draw different columns
    return check


def check_views(trees, m, x):
    views = {1: {0, 1, 2}, 2: {0, 3}}
    for r, t in enumerate(trees):
        assert split_features(t) <= views[r % 2 + 1], r


def check_cyclic(trees, m, x):
    for r, t in enumerate(trees):
        assert split_features(t) == {r % 5}, r


def check_adaptive_cyclic(trees, m, x):
    # Each round's one tree takes the column of largest pressure (the
    # dominant one first) and at most one partner.
    assert 0 in split_features(trees[0])
    assert all(len(split_features(t)) <= 2 for t in trees)


def check_main_effect(trees, m, x):
    for t in trees:
        assert t["split_features"] == [0, LEAF, LEAF]


@pytest.mark.parametrize("case, n, n_features, rounds, settings, check", [
    ("subsample 0.5 of 200 rows", 200, 4, 5, dict(subsample_rate=0.5), check_half_rows),
    ("bootstrap 0.5 of 200 rows", 200, 4, 5, dict(subsample_rate=0.5, use_bootstrap=True), check_half_rows),
    ("subsample 0.3 of 3 rows", 3, 2, 3, dict(subsample_rate=0.3), check_no_rows),
    ("no rows, lambda 0", 3, 2, 3, dict(subsample_rate=0.3, lambda_reg=0.0), check_no_rows),
    ("GOSS 0.2 / 0.1", 100, 4, 4, dict(goss_top_rate=0.2, goss_other_rate=0.1), check_goss_root),
    ("colsample_bytree 0.3", 600, 10, 12, dict(colsample_bytree=0.3), at_most(3)),
    ("colsample_bytree 0.25", 600, 10, 12, dict(colsample_bytree=0.25), at_most(2)),
    ("views [0, 1, 1, 2]", 600, 4, 6, dict(feature_view_groups=[0, 1, 1, 2]), check_views),
    ("cyclic, one tree per round", 600, 5, 10,
     dict(cyclic_features=True, cyclic_max_features_per_round=1), check_cyclic),
    ("cyclic, adaptive order with partners", 600, 4, 6,
     dict(cyclic_features=True, cyclic_max_features_per_round=1, adaptive_cyclic_order=True,
          cyclic_partner_features=True, dominant=True), check_adaptive_cyclic),
    ("main effect every round", 600, 4, 5,
     dict(main_effect_interval=1, max_depth=4, dominant=True), check_main_effect),
])
def test_sampling_table(tmp_path, case, n, n_features, rounds, settings, check):
    m, x, trees = fitted(tmp_path, n, n_features, rounds, seed=7, **settings)
    assert len(trees) == rounds, case
    check(trees, m, x)


@pytest.mark.parametrize("settings", [
    dict(subsample_rate=0.5), dict(subsample_rate=0.7, use_bootstrap=True),
    dict(goss_top_rate=0.2, goss_other_rate=0.1), dict(colsample_bytree=0.5),
])
def test_seed_decides_the_sample(tmp_path, settings):
    runs = [fitted(tmp_path, 600, 6, 6, seed=s, **settings)[2] for s in (1, 1, 2)]
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]


def test_binary_with_sampling_learns(tmp_path):
    # The leave-one-out score update of "binary" runs on the sampled rows.
    x, y = make_data(2000, 6, seed=3, task="binary")
    for kw in (dict(subsample_rate=0.5), dict(goss_top_rate=0.2, goss_other_rate=0.1),
               dict(colsample_bytree=0.5)):
        m = korvane.KorvaneModel(task="binary", num_bins=32, max_depth=3, seed=1, **kw)
        m.fit(x, y, 30)
        p = 1 / (1 + np.exp(-m.predict(x)))
        assert np.mean((p > 0.5) == (y > 0.5)) > 0.85, kw


def test_usage_weighted_sample_fills_and_keeps_the_usage_average(tmp_path):
    # diversity_penalty is a model-file setting: set it in a saved file.
    x, y = make_data(600, 6)
    m = korvane.KorvaneModel(num_bins=16, max_depth=2, colsample_bytree=0.5, seed=3)
    m.fit(x, y, 2)
    m = with_file_settings(m, tmp_path, diversity_penalty=2.0, diversity_decay=0.5)
    m.fit(x, y, 8)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    saved = json.loads(path.read_text())["model"]
    usage = saved["feature_usage_ema"]
    # Rebuilt at the start of the last round from the first 7 trees.
    expected = [0.0] * 6
    for t, tree in enumerate(saved["trees"][:7]):
        for f in split_features(tree):
            expected[f] += 0.5 * 0.5 ** (6 - t)
    assert usage == pytest.approx(expected)
    again = korvane.KorvaneModel.load_model(str(path))
    assert np.array_equal(again.predict(x), m.predict(x))
    again.save_model(str(tmp_path / "again.json"))
    assert json.loads((tmp_path / "again.json").read_text())["model"]["feature_usage_ema"] == usage


def test_goss_annealing_and_mode_from_the_model_file(tmp_path):
    # goss_anneal and goss_mode are model-file settings. The top share grows
    # by 0.5 at round 0 and fades to none at the last round: 70, 45 and 20
    # top rows plus 10 rest rows, which stand for the rest with weight
    # (1 - a) / 0.1, so the root's hessian sum stays 100.
    x, y = make_data(100, 4)
    m = korvane.KorvaneModel(num_bins=16, max_depth=2, goss_top_rate=0.2, goss_other_rate=0.1, seed=2)
    m.fit(x, y, 1)
    m = with_file_settings(m, tmp_path, goss_anneal=0.5, goss_mode="classic")
    m.fit(x, y, 3)
    trees = trees_of(m, tmp_path)
    assert [t["node_count"][0] for t in trees] == [80, 55, 30]
    assert [t["node_h_sum"][0] for t in trees] == pytest.approx([100.0] * 3)


# Small fits, and fits with enough rows for the roads that only large lists
# and nodes take: the leave-one-out sums of a sample of over 65,536 rows
# gathered on every thread, and the partition of a node of over 32,768 rows
# grown node by node (extra-trees, lookahead) shared out among threads.
@pytest.mark.parametrize("rows,features,bins,depth,rounds,settings", [
    (20000, 8, 64, 4, 8, """(dict(subsample_rate=0.5), dict(subsample_rate=0.6, use_bootstrap=True),
        dict(goss_top_rate=0.2, goss_other_rate=0.1), dict(colsample_bytree=0.5),
        dict(cyclic_features=True, cyclic_max_features_per_round=1, adaptive_cyclic_order=True,
             cyclic_partner_features=True),
        dict(main_effect_interval=2, split_pessimism=0.3))"""),
    (100000, 6, 32, 3, 3, """(dict(subsample_rate=0.8), dict(subsample_rate=0.7, use_bootstrap=True),
        dict(extra_trees=True), dict(grow_policy="DepthWise", lookahead_alpha=0.5))"""),
], ids=["small", "large"])
def test_sampling_fits_do_not_depend_on_the_thread_count(rows, features, bins, depth, rounds, settings):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = f"""
        import hashlib
        rng = np.random.default_rng(4)
        x = rng.normal(size=({rows}, {features}))
        y = x[:, 0] - 2 * x[:, 1] * (x[:, 2] > 0) + 0.3 * rng.normal(size={rows})
        settings = {settings}
        for kw in settings:
            m = korvane.KorvaneModel(num_bins={bins}, max_depth={depth}, seed=9, **kw)
            m.fit(x, y, {rounds})
            print(hashlib.sha256(m.predict(x).tobytes()).hexdigest())
        print(len(settings))
    """
    outputs = [run_python(code, taskset="0").stdout, run_python(code).stdout]
    lines = outputs[0].split(b"\n")
    assert len(lines) == int(lines[-2]) + 2  # a hash a setting, the count, the empty tail
    assert outputs[0] == outputs[1]


def view_tree_counts(trees, groups):
    """Per view, the trees that split on its own columns; a tree never
    splits on the columns of two views. Trees on one column are left out:
    a main-effect tree takes the dominant column alone, whatever its view."""
    counts = {g: 0 for g in set(groups) - {0}}
    for t in trees:
        views = {groups[f] for f in split_features(t)} - {0}
        assert len(views) <= 1, views
        for g in views if len(split_features(t)) > 1 else ():
            counts[g] += 1
    return counts


@pytest.mark.parametrize("groups", [[0, 1, 2, 1, 2], [0, 1, 2, 3, 1]])
@pytest.mark.parametrize("settings", [
    dict(),
    dict(ncl_lambda=0.5, n_trees_per_round=2),
    dict(ncl_lambda=0.5, n_trees_per_round=4),
    dict(n_trees_per_round=4, hetero_trees=True),
    dict(main_effect_interval=2),
    dict(main_effect_interval=1, n_trees_per_round=2),
    dict(ncl_lambda=0.5, n_trees_per_round=4, main_effect_interval=3),
], ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()) or "views alone")
def test_every_view_is_reached_whatever_a_round_holds(tmp_path, groups, settings):
    # Negatively correlated rounds may stop after their first tree, and a
    # main-effect tree draws from no view: the views still come in turn
    # over the trees that draw from them. Every column carries signal.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(800, 5))
    y = 3.0 * x[:, 0] + np.sin(2 * x[:, 1]) + x[:, 2] + 0.8 * x[:, 3] * x[:, 4] + 0.2 * rng.normal(size=800)
    m = korvane.KorvaneModel(feature_view_groups=groups, max_depth=3, num_bins=32, learning_rate=0.2, seed=4,
                             **settings)
    m.fit(x, y, 40)
    counts = view_tree_counts(trees_of(m, tmp_path), groups)
    assert min(counts.values()) >= 0.5 * max(counts.values()), counts
