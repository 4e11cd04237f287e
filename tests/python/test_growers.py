"""The leaf-wise and oblivious grow policies and extra-trees: tree shapes
read back from the model file, the best-first order, reproducibility, the
model file round trip and independence from the processor count."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import korvane

BINS = 16


def make_data(n=800, n_features=5, seed=0, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] * x[:, 4]
    if task == "regression":
        return x, signal + 0.3 * rng.normal(size=n)
    return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)


def model(**kw):
    kw.setdefault("num_bins", BINS)
    return korvane.KorvaneModel(**kw)


def trees_of(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


LEAF = 0xFFFFFFFF


def depth_of(tree, node=0):
    if tree["split_features"][node] == LEAF:
        return 0
    return 1 + max(depth_of(tree, tree["left_children"][node]), depth_of(tree, tree["right_children"][node]))


@pytest.mark.parametrize("policy", ["leafwise", "trunk1_balanced"])
@pytest.mark.parametrize(
    "max_leaves,max_depth,most_leaves,reached,deepest",
    [(7, 12, 7, True, 12), (20, 3, 8, False, 3), (0, 3, 8, False, 3), (1, 6, 1, True, 0), (2, 6, 2, True, 1)],
)
def test_leaf_budget_and_depth(policy, max_leaves, max_depth, most_leaves, reached, deepest, tmp_path):
    x, y = make_data()
    m = model(grow_policy=policy, max_leaves=max_leaves, max_depth=max_depth)
    m.fit(x, y, 5)
    counts = m.tree_info()
    assert len(counts) == 5
    for (leaves, internal), tree in zip(counts, trees_of(m, tmp_path)):
        assert leaves <= most_leaves and internal == leaves - 1
        assert depth_of(tree) <= deepest
        if reached:
            assert leaves == most_leaves


def planted():
    # Feature 0 splits the root 600 / 400. In the left part feature 1
    # isolates 10 rows by a large step (a lopsided split); in the right part
    # feature 2 halves the rows by a small step (an even split).
    r = np.arange(1000)
    left = r < 600
    x = np.column_stack([(~left).astype(float), (left & (r < 10)).astype(float), (~left & (r >= 800)).astype(float)])
    y = np.where(left, -10.0, 10.0) + np.where(left & (r < 10), 10.0, 0.0)
    y = y + np.where(~left, np.where(r >= 800, 1.1, -1.1), 0.0)
    return x, y


@pytest.mark.parametrize("policy,second", [("leafwise", "left"), ("trunk1_balanced", "right")])
def test_best_first_order_on_planted_data(policy, second, tmp_path):
    x, y = planted()
    m = model(grow_policy=policy, max_leaves=3, max_depth=6)
    m.fit(x, y, 1)
    tree = trees_of(m, tmp_path)[0]
    f = tree["split_features"]
    assert f[0] == 0
    if second == "left":
        assert (f[1], f[2]) == (1, LEAF)
    else:
        assert (f[1], f[2]) == (LEAF, 2)


def test_oblivious_levels_share_one_rule(tmp_path):
    x, y = make_data(task="binary")
    m = model(grow_policy="oblivious", max_depth=4, task="binary")
    m.fit(x, y, 4)
    assert m.tree_info() == [(16, 15)] * 4
    for tree in trees_of(m, tmp_path):
        first, width = 0, 1
        for _ in range(4):
            level = range(first, first + width)
            for key in ("split_features", "split_bins", "missing_goes_left", "is_cat_split", "cat_left_masks"):
                assert len({json.dumps(tree[key][v]) for v in level}) == 1, key
            first, width = first + width, width * 2


def test_oblivious_edge_cases():
    x, y = make_data(n=300)
    flat = model(grow_policy="oblivious", max_depth=0)
    flat.fit(x, y, 3)
    base = flat.predict(x[:1])[0]
    assert np.all(flat.predict(x) == base)
    # Few distinct values and no regularisation: deep levels have empty
    # children, which must stay finite.
    xs = np.round(x[:, :2])
    m = model(grow_policy="oblivious", max_depth=6, lambda_reg=0.0, min_child_weight=0.0)
    m.fit(xs, y, 3)
    assert np.all(np.isfinite(m.predict(xs)))
    assert min(leaves for leaves, _ in m.tree_info()) == 64


def test_extra_trees_seeds(tmp_path):
    x, y = make_data(n=600)
    preds = {}
    for seed in (1, 1, 2):
        m = model(extra_trees=True, seed=seed, max_depth=3)
        m.fit(x, y, 5)
        preds.setdefault(seed, []).append(m.predict(x))
    assert np.array_equal(preds[1][0], preds[1][1])
    assert not np.array_equal(preds[1][0], preds[2][0])
    # Stumps on one feature: the drawn threshold is rarely the best one.
    one = x[:, :1]
    exhaustive = model(max_depth=1)
    exhaustive.fit(one, y, 1)
    best_bin = trees_of(exhaustive, tmp_path)[0]["split_bins"][0]
    differ = 0
    for seed in range(10):
        m = model(max_depth=1, extra_trees=True, seed=seed)
        m.fit(one, y, 1)
        differ += trees_of(m, tmp_path)[0]["split_bins"][0] != best_bin
    assert differ >= 6


@pytest.mark.parametrize("policy", ["depthwise", "leafwise", "trunk1_balanced", "oblivious"])
def test_extra_trees_lowers_the_evaluation_loss(policy):
    x, y = make_data(n=1500, task="binary", seed=4)
    m = model(extra_trees=True, grow_policy=policy, task="binary", max_depth=4, max_leaves=15, learning_rate=0.2)
    m.fit(x[:1000], y[:1000], 30, eval_x=x[1000:], eval_y=y[1000:])
    losses = m.val_loss_history()
    assert losses[-1] < 0.8 * losses[0]


def test_deep_limits_train_at_once():
    x, y = make_data(n=500)
    m = model(grow_policy="leafwise", max_depth=64)
    m.fit(x, y, 2)
    assert m.tree_info()[0][0] > 1
    m = model(grow_policy="leafwise", max_depth=2**40, colsample_bylevel=0.5, max_leaves=31)
    m.fit(x, y, 2)
    assert m.tree_info()[0][0] > 1
    m = model(grow_policy="leafwise", max_depth=6, max_leaves=10**12)
    m.fit(x, y, 2)
    assert m.tree_info()[0][0] > 1
    m = model(grow_policy="oblivious", max_depth=40)
    m.fit(x, y, 2)
    leaves = m.tree_info()[0][0]
    assert leaves > 1 and leaves & (leaves - 1) == 0


SETTINGS = [
    dict(grow_policy="leafwise", max_leaves=31),
    dict(grow_policy="trunk1_balanced", max_leaves=12, colsample_bylevel=0.6),
    dict(grow_policy="leafwise", max_leaves=20, extra_trees=True, interval_splits=True),
    dict(grow_policy="oblivious", max_depth=5),
    dict(grow_policy="oblivious", max_depth=4, extra_trees=True),
    dict(extra_trees=True, max_depth=5),
    # With row and column samples: rows outside a leaf-wise tree's sample
    # are walked, the others take the grower's leaf.
    dict(grow_policy="leafwise", max_leaves=15, subsample_rate=0.6, colsample_bytree=0.7),
    dict(grow_policy="oblivious", max_depth=4, subsample_rate=0.6, use_bootstrap=True),
]


@pytest.mark.parametrize("kw", SETTINGS)
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_save_load_predicts_the_same(kw, task, tmp_path):
    x, y = make_data(task=task, n=700)
    m = model(task=task, **kw)
    m.fit(x, y, 6)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    loaded = korvane.KorvaneModel.load_model(str(path))
    assert np.array_equal(m.predict(x), loaded.predict(x))
    assert loaded.tree_info() == m.tree_info()


def run(code, taskset=None):
    cmd = [sys.executable, "-c", code]
    if taskset is not None:
        cmd = ["taskset", "-c", taskset] + cmd
    return subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ)).stdout


@pytest.mark.parametrize(
    "kw",
    [
        # 20000 rows of 16 bins take the leaf-wise histogram mode.
        "grow_policy='leafwise', max_leaves=31",
        # Levels of 6 features x 20000 rows are scored in parallel.
        "grow_policy='oblivious', max_depth=5",
        "extra_trees=True, max_depth=5",
        "grow_policy='leafwise', extra_trees=True, max_leaves=31",
        # The optional searches run beside the parallel histogram scans.
        "sparse_oblique_splits=True, lookahead_alpha=0.5, interval_splits=True, max_depth=4",
        # The lookahead scores a node's candidates in parallel tasks.
        "lookahead_alpha=1.0, max_depth=5",
        "grow_policy='leafwise', max_leaves=31, sparse_oblique_splits=True",
    ],
)
def test_one_processor_trains_the_same_model(kw):
    if not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two processors")
    code = (
        "import sys, numpy as np, korvane\n"
        "rng = np.random.default_rng(3)\n"
        "x = rng.normal(size=(20000, 6)); y = x[:, 0] - 2 * x[:, 1] * x[:, 2] + rng.normal(size=20000)\n"
        f"m = korvane.KorvaneModel(num_bins=16, {kw})\n"
        "m.fit(x, y, 8)\n"
        "sys.stdout.write(m.predict(x[:2000]).tobytes().hex())\n"
    )
    assert run(code, taskset="0") == run(code)


@pytest.mark.parametrize(
    "kw",
    [
        dict(grow_policy="oblivious", sparse_oblique_splits=True, jit_catpair_enabled=True, interval_splits=True),
        dict(extra_trees=True, sparse_oblique_splits=True, lookahead_alpha=0.5, interval_splits=True, thermal=1.0),
        dict(grow_policy="leafwise", lookahead_alpha=0.5, thermal=1.0, interval_splits=True),
        dict(grow_policy="leafwise", sparse_oblique_splits=True),
        dict(grow_policy="trunk1_balanced", jit_catpair_enabled=True),
        dict(grow_policy="depthwise", interval_splits=True),
        dict(grow_policy="oblivious", n_leaf_splits=1),
    ],
)
def test_settings_the_grower_does_not_use_train(kw):
    x, y = make_data(n=200)
    m = model(**kw)
    m.fit(x, y, 2)
    assert m.n_trees() == 2


@pytest.mark.parametrize("kw", SETTINGS)
def test_fit_binned_grows_the_same_trees(kw):
    x, y = make_data(n=600, task="binary")
    a = model(task="binary", **kw)
    a.fit(x, y, 5)
    b = model(task="binary", **kw)
    b.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 5)
    assert np.array_equal(a.predict(x), b.predict(x))


@pytest.mark.parametrize(
    "kw,audited",
    [({}, True), ({"extra_trees": True}, False), ({"grow_policy": "leafwise"}, False),
     ({"grow_policy": "oblivious"}, False)],
)
def test_only_the_exhaustive_depthwise_grower_is_audited(kw, audited, tmp_path):
    # On 2,000 rows of 256 bins the automatic split audit holds rows out of
    # the depth-wise tree's growth; the other growers see every row.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 8))
    y = x[:, 0] + rng.normal(size=2000)
    m = korvane.KorvaneModel(num_bins=256, **kw)
    m.fit(x, y, 1)
    root_rows = trees_of(m, tmp_path)[0]["node_count"][0]
    assert (root_rows < 2000) == audited


@pytest.mark.parametrize("kw", SETTINGS[:5])
def test_leaf_indices_rebuild_the_prediction(kw, tmp_path):
    x, y = make_data(n=400)
    m = model(**kw)
    m.fit(x, y, 4)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    trees = doc["trees"]
    grid = np.array(m.leaf_indices(x)).reshape(len(x), len(trees))
    assert all(trees[t]["split_features"][leaf] == LEAF for row in grid for t, leaf in enumerate(row))
    margins = doc["base_score"] + doc["learning_rate"] * np.array(
        [sum(trees[t]["values"][leaf] for t, leaf in enumerate(row)) for row in grid])
    np.testing.assert_allclose(margins, m.predict(x), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(m.predict_truncated(x, len(trees)), m.predict(x))


@pytest.mark.parametrize("kw", SETTINGS[:6])
def test_multiclass_class_trees_take_every_policy(kw, tmp_path):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(600, 4))
    y = np.argmax(np.column_stack([x[:, 0], x[:, 1], -x[:, 0] - x[:, 1]]) + 0.5 * rng.normal(size=(600, 3)), axis=1)
    y = y.astype(np.float64)
    m = model(task="multiclass", **kw)
    m.fit(x[:400], y[:400], 6, eval_x=x[400:], eval_y=y[400:])
    losses = m.val_loss_history()
    assert losses[-1] < losses[0]
    counts = m.tree_info()
    assert len(counts) == 18
    if kw.get("grow_policy") == "oblivious":
        # Complete trees; a drawn threshold may end growth at a level early.
        assert all(leaves & (leaves - 1) == 0 and leaves <= 2 ** kw["max_depth"] for leaves, _ in counts)
        assert max(leaves for leaves, _ in counts) == 2 ** kw["max_depth"]
    if "max_leaves" in kw:
        assert all(leaves <= kw["max_leaves"] for leaves, _ in counts)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    assert np.array_equal(korvane.KorvaneModel.load_model(str(path)).predict(x), m.predict(x))
