"""Leaf-split passes after multiclass training (n_leaf_splits): they deepen
the class trees and lower the training loss, are reproducible, survive the
model file and do not depend on the thread count. Single-output training
still refuses them."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane


def problem(n=900, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = np.floor(np.clip(x[:, 0] + 0.7 * x[:, 1] * x[:, 2] + 0.6 * rng.normal(size=n) + 1.5, 0, 2.99))
    return x, y


def model(**kw):
    kw.setdefault("task", "multiclass")
    kw.setdefault("num_bins", 32)
    kw.setdefault("max_depth", 2)
    kw.setdefault("seed", 7)
    return korvane.KorvaneModel(**kw)


def log_loss(m, x, y):
    s = m.predict(x).reshape(len(x), m.n_classes())
    s = s - s.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    return -np.mean(logp[np.arange(len(y)), y.astype(int)])


def node_counts(m, tmp_path):
    path = str(tmp_path / "nodes.json")
    m.save_model(path)
    return [len(t["split_features"]) for t in json.loads(open(path).read())["model"]["trees"]]


def test_passes_deepen_the_class_trees_and_lower_the_training_loss(tmp_path):
    x, y = problem()
    fitted = {}
    for passes in (0, 1, 2):
        m = model(n_leaf_splits=passes)
        m.fit(x, y, 4)
        fitted[passes] = m
    nodes = {p: node_counts(m, tmp_path) for p, m in fitted.items()}
    assert len(nodes[0]) == len(nodes[1]) == len(nodes[2]) == 4 * 3
    # Depth-2 trees have at most 7 nodes; each pass adds two per split leaf.
    assert max(nodes[0]) <= 7
    assert all(a <= b <= c for a, b, c in zip(nodes[0], nodes[1], nodes[2]))
    assert sum(nodes[1]) > sum(nodes[0]) and sum(nodes[2]) > sum(nodes[1])
    assert all((b - a) % 2 == 0 for a, b in zip(nodes[0], nodes[1]))
    losses = [log_loss(fitted[p], x, y) for p in (0, 1, 2)]
    assert losses[2] < losses[1] < losses[0]


def test_passes_run_after_the_cut_to_the_best_round(tmp_path):
    x, y = problem()
    kw = dict(early_stopping_rounds=2, learning_rate=1.0, max_depth=4)
    plain, split = model(**kw), model(n_leaf_splits=1, **kw)
    for m in (plain, split):
        m.fit(x[:300], y[:300], 30, eval_x=x[300:], eval_y=y[300:])
    assert split.best_tree_count() == plain.best_tree_count() == split.n_trees() < 30 * 3
    assert sum(node_counts(split, tmp_path)) > sum(node_counts(plain, tmp_path))


def test_same_seed_same_model_and_the_model_file_keeps_it(tmp_path):
    x, y = problem()
    kw = dict(n_leaf_splits=2, n_trees_per_round=2, n_refine=1, leaf_linear=True)
    a, b = model(**kw), model(**kw)
    a.fit(x, y, 3)
    b.fit_binned(korvane.KorvaneDataset(x, y, num_bins=32), 3)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    path = str(tmp_path / "m.json")
    a.save_model(path)
    loaded = korvane.KorvaneModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(x), a.predict(x))
    assert loaded.tree_info() == a.tree_info()
    assert loaded.n_trees() == a.n_trees() == 3 * 2 * 3


def test_one_cpu_and_all_cpus_give_identical_models():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = textwrap.dedent("""
        import numpy as np, korvane
        rng = np.random.default_rng(11)
        x = rng.normal(size=(20000, 6)); y = np.floor(np.clip(x[:, 0] - x[:, 1] + rng.normal(size=20000) + 2, 0, 3.99))
        m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=3, learning_rate=0.3, seed=4,
                                 n_leaf_splits=2, n_refine=1)
        m.fit(x, y, 3)
        print(m.tree_info(), m.predict(x[:2000]).tobytes().hex())
    """)
    def run(taskset=None):
        cmd = [sys.executable, "-c", code]
        if taskset is not None:
            cmd = ["taskset", "-c", taskset] + cmd
        return subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ)).stdout
    pinned = run("0")
    assert len(pinned) > 2000 * 16
    assert pinned == run()
