"""Row and feature sampling in multiclass training: every class draws its
own row samples, every tree its own columns, and every m-th round may start
a class with a tree on its dominant feature."""
import json
import os

import numpy as np
import pytest

import korvane
from test_fit_binned import run_python

LEAF = 0xFFFFFFFF
K = 3


def make_data(n, n_features, seed=0):
    """Three classes, column 0 dominant: a low column 0 is class 0, a high
    one class 2."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    s = 4.0 * x[:, 0] + 0.5 * x[:, 1 % n_features] + 0.5 * rng.normal(size=n)
    return x, np.digitize(s, [-1.5, 1.5]).astype(np.float64)


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return path, json.loads(path.read_text())["model"]


def split_features(tree):
    return {f for f in tree["split_features"] if f != LEAF}


def with_file_settings(m, tmp_path, settings):
    """The model with settings only a model file carries, set in its file."""
    path, doc = saved(m, tmp_path, "settings.json")
    full = json.loads(path.read_text())
    full["model"].update(settings)
    path.write_text(json.dumps(full))
    return korvane.KorvaneModel.load_model(str(path))


def fitted(tmp_path, n, n_features, rounds, file_settings=None, **kw):
    x, y = make_data(n, n_features)
    kw.setdefault("num_bins", 16)
    kw.setdefault("max_depth", 3)
    kw.setdefault("seed", 7)
    m = korvane.KorvaneModel(task="multiclass", **kw)
    if file_settings:
        m.fit(x, y, 1)  # a file needs a trained model; the next fit starts afresh
        m = with_file_settings(m, tmp_path, file_settings)
    m.fit(x, y, rounds)
    return m, x, saved(m, tmp_path)[1]


# --- what each setting does to the trees -------------------------------------

def roots_of(count):
    def check(doc, m, x):
        assert all(t["node_count"][0] == count for t in doc["trees"])
    return check


def check_no_rows(doc, m, x):
    assert all(t["split_features"] == [LEAF] and t["values"] == [0.0] for t in doc["trees"])
    # The margins stay the class base scores.
    assert np.all(m.predict(x).reshape(-1, K) == np.array(doc["class_base_scores"]))


def at_most(k):
    def check(doc, m, x):
        used = [split_features(t) for t in doc["trees"]]
        assert all(len(u) <= k for u in used)
        assert len(set().union(*used)) > k  # the trees draw different columns
    return check


def check_views(doc, m, x):
    # One tree per class: round r's trees split within the shared column 0
    # and view (r mod 2) + 1.
    views = {1: {0, 1, 2}, 2: {0, 3}}
    for t, tree in enumerate(doc["trees"]):
        assert split_features(tree) <= views[(t // K) % 2 + 1], t


def check_main_effect(doc, m, x):
    # Rounds 1 and 3 of interval 2: each class's tree is a stump on column 0.
    for t, tree in enumerate(doc["trees"]):
        stump = tree["split_features"] == [0, LEAF, LEAF]
        assert stump == ((t // K) % 2 == 1), t


def check_main_effect_first_tree(doc, m, x):
    # Two trees per class: only the first is the main-effect tree, at most
    # main_effect_depth 2 deep on column 0.
    for t, tree in enumerate(doc["trees"]):
        if t % 2 == 0:
            assert split_features(tree) == {0} and len(tree["split_features"]) <= 7, t
        else:
            assert len(split_features(tree)) > 1, t


def check_usage(doc, m, x):
    # Rebuilt at the start of the last round from the trees before it.
    trees = doc["trees"][:-K]
    expected = [0.0] * 6
    for t, tree in enumerate(trees):
        for f in split_features(tree):
            expected[f] += 0.5 * 0.5 ** (len(trees) - 1 - t)
    assert doc["feature_usage_ema"] == pytest.approx(expected)


# (case, rows, columns, rounds, settings, model-file settings, check, random)
CASES = [
    ("subsample 0.5 of 200 rows", 200, 4, 4, dict(subsample_rate=0.5), None, roots_of(100), True),
    ("bootstrap 0.5 of 200 rows", 200, 4, 4, dict(subsample_rate=0.5, use_bootstrap=True), None,
     roots_of(100), True),
    ("antithetic windows, two trees per class", 200, 4, 3, dict(subsample_rate=0.5, n_trees_per_round=2),
     dict(antithetic_subtrees=True), roots_of(100), True),
    ("subsample 0.3 of 3 rows", 3, 2, 3, dict(subsample_rate=0.3), None, check_no_rows, False),
    ("no rows, lambda 0", 3, 2, 3, dict(subsample_rate=0.3, lambda_reg=0.0), None, check_no_rows, False),
    ("colsample_bytree 0.3 of 10", 600, 10, 6, dict(colsample_bytree=0.3), None, at_most(3), True),
    ("colsample_bytree 0.25 of 10", 600, 10, 6, dict(colsample_bytree=0.25), None, at_most(2), True),
    ("views [0, 1, 1, 2]", 600, 4, 6, dict(feature_view_groups=[0, 1, 1, 2]), None, check_views, False),
    ("main effect every 2nd round", 600, 4, 4, dict(main_effect_interval=2, max_depth=4), None,
     check_main_effect, False),
    ("main effect under the leaf-wise policy", 600, 4, 4,
     dict(main_effect_interval=2, max_depth=4, grow_policy="leafwise"), None, check_main_effect, False),
    ("subsample 0.5, leaf-wise", 200, 4, 3, dict(subsample_rate=0.5, grow_policy="leafwise"), None,
     roots_of(100), True),
    ("colsample 0.3 of 10, oblivious", 600, 10, 6, dict(colsample_bytree=0.3, grow_policy="oblivious"), None,
     at_most(3), True),
    ("main effect, two trees per class", 600, 4, 3,
     dict(main_effect_interval=1, main_effect_depth=2, n_trees_per_round=2), None,
     check_main_effect_first_tree, False),
    ("usage-weighted columns", 600, 6, 5, dict(colsample_bytree=0.5),
     dict(diversity_penalty=2.0, diversity_decay=0.5), check_usage, True),
]


@pytest.mark.parametrize("case, n, n_features, rounds, settings, file_settings, check, random", CASES,
                         ids=[c[0] for c in CASES])
def test_multiclass_sampling_table(tmp_path, case, n, n_features, rounds, settings, file_settings, check,
                                   random):
    m, x, doc = fitted(tmp_path, n, n_features, rounds, file_settings, **settings)
    path = saved(m, tmp_path, "original.json")[0]
    assert len(doc["trees"]) == K * rounds * settings.get("n_trees_per_round", 1)
    check(doc, m, x)

    # The setting changes the model.
    base_settings = {k: v for k, v in settings.items()
                     if k in ("n_trees_per_round", "lambda_reg", "max_depth", "grow_policy")}
    if file_settings:  # against the same fit without the file settings
        base_settings = settings
    plain = fitted(tmp_path, n, n_features, rounds, **base_settings)[0]
    assert not np.array_equal(plain.predict(x), m.predict(x))

    # Same seed, same model; a random setting draws another one from another seed.
    again = fitted(tmp_path, n, n_features, rounds, file_settings, **settings)[2]
    assert again["trees"] == doc["trees"]
    if random:
        other = fitted(tmp_path, n, n_features, rounds, file_settings, **dict(settings, seed=8))[2]
        assert other["trees"] != doc["trees"]

    # The model file keeps the trees, the usage average and the predictions.
    loaded = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    reloaded = saved(loaded, tmp_path, "again.json")[1]
    assert reloaded["trees"] == doc["trees"]
    assert reloaded["feature_usage_ema"] == doc["feature_usage_ema"]


@pytest.mark.parametrize("settings", [
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
    dict(cyclic_features=True, cyclic_max_features_per_round=1),
    dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_partner_features=True),
    dict(adaptive_root_anchor=True),
], ids=["goss", "cyclic", "adaptive cyclic", "adaptive root anchor"])
def test_single_output_sampling_settings_have_no_effect(tmp_path, settings):
    # The per-class rounds give these settings no role.
    m, x, _ = fitted(tmp_path, 300, 4, 3, **settings)
    plain = fitted(tmp_path, 300, 4, 3)[0]
    np.testing.assert_array_equal(m.predict(x), plain.predict(x))


def test_sampling_keeps_learning():
    x, y = make_data(3000, 6, seed=5)
    for kw in (dict(subsample_rate=0.5), dict(subsample_rate=0.7, use_bootstrap=True), dict(colsample_bytree=0.5),
               dict(main_effect_interval=2)):
        m = korvane.KorvaneModel(task="multiclass", num_bins=32, max_depth=3, seed=1, **kw)
        m.fit(x[:2000], y[:2000], 30)
        accuracy = np.mean(m.predict(x[2000:]).reshape(-1, K).argmax(axis=1) == y[2000:])
        assert accuracy > 0.85, kw


@pytest.mark.parametrize("kw", [dict(honest_fraction=0.25), dict(subsample_rate=0.5, honest_fraction=0.0)])
def test_honest_class_trees_estimate_their_leaves_on_held_out_rows(kw, tmp_path):
    x, y = make_data(800, 3)
    m = korvane.KorvaneModel(task="multiclass", honest=True, max_depth=2, num_bins=16, seed=2, **kw)
    m.fit(x[:600], y[:600], 6)
    path, doc = saved(m, tmp_path)
    for tree in doc["trees"]:
        counts = tree["node_count"]
        honest = sum(c for c, f in zip(counts, tree["split_features"]) if f == LEAF)
        if "subsample_rate" in kw:
            assert counts[0] == 300 and honest == 300  # the out-of-bag rows
        else:
            assert counts[0] == 450 and honest == 150
    assert np.mean(m.predict(x[600:]).reshape(-1, K).argmax(axis=1) == y[600:]) > 0.85
    loaded = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


def test_class_trees_take_the_leaf_post_steps(tmp_path):
    # Against a twin without the steps: the first tree after five stored
    # ones is scaled by the empirical-Bayes factor of the earlier trees as
    # fitted (their spread about zero; at the level no step shrank them),
    # and every node keeps its Newton decrement within the cap.
    x, y = make_data(600, 3)
    kw = dict(task="multiclass", max_depth=2, num_bins=16)
    a = korvane.KorvaneModel(leaf_eb=True, leaf_eb_min_trees=5, **kw)
    a.fit(x, y, 2)
    b = korvane.KorvaneModel(**kw)
    b.fit(x, y, 2)
    ta, tb = saved(a, tmp_path, "a.json")[1]["trees"], saved(b, tmp_path, "b.json")[1]["trees"]
    assert ta[:5] == tb[:5]
    earlier = np.concatenate([t["values"] for t in tb[:5]])
    tau2 = np.mean(earlier ** 2)
    np.testing.assert_allclose(ta[5]["values"], np.array(tb[5]["values"]) * tau2 / (tau2 + 1.0), rtol=1e-12)
    c = korvane.KorvaneModel(newton_decrement_cap=0.3, leaf_sibling_smooth=0.5, **kw)
    c.fit(x, y, 3)
    for t in saved(c, tmp_path, "c.json")[1]["trees"]:
        steps = np.abs(t["values"]) * np.sqrt(1.0 + np.array(t["node_h_sum"]))  # lambda_reg 1
        assert np.all(steps <= 0.3 * (1 + 1e-12))


def test_sampled_multiclass_fit_does_not_depend_on_the_thread_count():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(6)
        x = rng.normal(size=(20000, 8))
        y = np.floor(np.clip(x[:, 0] - x[:, 1] * (x[:, 2] > 0) + rng.normal(size=20000) + 2, 0, 3.99))
        m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=4, seed=9, subsample_rate=0.6,
                                 use_bootstrap=True, colsample_bytree=0.5, main_effect_interval=2,
                                 n_trees_per_round=2)
        m.fit(x, y, 6)
        print(m.tree_info(), m.predict(x[:4000]).tobytes().hex())
    """
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert len(pinned) > 1000
    assert pinned == free
