"""Stein leaves, categorical lookup leaves and leaf experts on the per-class
multiclass trees (and the pair trees that share their finishing): what each
changes, the lookups in the training margins (multi-output trees too), the
model file and independence from the processor count."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

K = 3
LEAF = 0xFFFFFFFF
CATS = [True, True, False, False]


def lookup_data(n, seed):
    """Labels driven by two categorical columns and one numeric column, 10 % noise."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 6, n), rng.integers(0, 4, n)
    x = np.column_stack([a, b, rng.normal(size=n), rng.normal(size=n)]).astype(float)
    y = (a + 2 * b + (x[:, 2] > 0)) % K
    flip = rng.random(n) < 0.1
    y[flip] = rng.integers(0, K, flip.sum())
    return x, y.astype(float)


def model(**kw):
    kw = {"task": "multiclass", "num_bins": 32, "max_depth": 2, "cat_features": CATS, "seed": 3, **kw}
    return korvane.KorvaneModel(**kw)


def log_loss(m, x, y):
    s = m.predict(x).reshape(len(x), K)
    p = np.exp(s - s.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"], path


def n_lookups(doc):
    return sum(lk is not None for t in doc["trees"] for lk in t["cat_lookups"])


# Each setting against the same fit without it. `lookups`: the class trees
# carry categorical lookups.
CASES = [
    ("stein", {"stein_leaves": True}, {}, False),
    ("stein_levels", {"stein_leaves": True, "stein_levels": True}, {"n_trees_per_round": 2}, False),
    ("lookups_depthwise", {"cat_lookup_smooth": 1.0}, {}, True),
    ("lookups_oblivious", {"cat_lookup_smooth": 1.0}, {"grow_policy": "oblivious"}, True),
    ("lookups_honest", {"cat_lookup_smooth": 1.0}, {"honest": True}, True),
    ("experts", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 1.0}, {}, True),
    ("experts_leafwise_honest", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 1.0},
     {"grow_policy": "leafwise", "honest": True, "subsample_rate": 0.7}, True),
    ("experts_adaptive_smooth", {"adaptive_leaf_experts": True, "cat_lookup_smooth": 1.0,
                                 "adaptive_cat_lookup_smooth": True}, {"main_effect_interval": 2}, True),
    ("pair_trees", {"stein_leaves": True, "cat_lookup_smooth": 1.0},
     {"multiclass_pair_sequence": True, "grow_policy": "oblivious"}, True),
]


@pytest.mark.parametrize("kw,base,lookups", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_setting_trains_changes_the_fit_and_round_trips(tmp_path, kw, base, lookups):
    x, y = lookup_data(1500, 1)
    ex, ey = lookup_data(400, 2)
    plain = model(**base)
    plain.fit(x, y, 4, eval_x=ex, eval_y=ey)
    m = model(**base, **kw)
    m.fit(x, y, 4, eval_x=ex, eval_y=ey)
    p = m.predict(ex)
    assert np.all(np.isfinite(p))
    assert not np.array_equal(p, plain.predict(ex))
    doc, path = saved(m, tmp_path)
    assert (n_lookups(doc) > 0) == lookups
    back = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(ex), p)
    np.testing.assert_array_equal(back.predict(x), m.predict(x))
    # The evaluation margins route the lookups the way prediction does.
    assert m.val_loss_history()[-1] == pytest.approx(log_loss(m, ex, ey), rel=1e-9)


def test_stein_shrinks_the_first_tree_toward_its_pooled_newton_value(tmp_path):
    # Same splits as the plain fit; every leaf moves to c v + (1 - c) pooled
    # with one factor c in (0, 1) and pooled = -sum G / sum (lambda + H)
    # over the leaves.
    x, y = lookup_data(1500, 3)
    kw = dict(max_depth=3, lambda_reg=1.0, cat_features=[False] * 4)
    plain, stein = model(**kw), model(stein_leaves=True, **kw)
    plain.fit(x, y, 1)
    stein.fit(x, y, 1)
    t0 = saved(plain, tmp_path, "p.json")[0]["trees"][0]
    t1 = saved(stein, tmp_path, "s.json")[0]["trees"][0]
    assert t0["split_features"] == t1["split_features"] and t0["split_bins"] == t1["split_bins"]
    leaves = [v for v, f in enumerate(t0["split_features"]) if f == LEAF and t0["node_count"][v] > 0]
    assert len(leaves) >= 5
    v0 = np.array([t0["values"][v] for v in leaves])
    v1 = np.array([t1["values"][v] for v in leaves])
    lam_h = 1.0 + np.array([t0["node_h_sum"][v] for v in leaves])
    # The grower's leaf value adds lambda / sqrt(count) to its denominator.
    G = -v0 * (lam_h + 1.0 / np.sqrt([t0["node_count"][v] for v in leaves]))
    pooled = -G.sum() / lam_h.sum()
    c = (v1 - pooled) / (v0 - pooled)
    assert 0.0 < c[0] < 1.0
    np.testing.assert_allclose(c, c[0], rtol=1e-9)
    # Honest leaves are re-estimated on rows the splits never saw: no Stein.
    honest = [model(honest=True, **kw), model(honest=True, stein_leaves=True, **kw)]
    for h in honest:
        h.fit(x, y, 3)
    np.testing.assert_array_equal(honest[0].predict(x), honest[1].predict(x))


@pytest.mark.parametrize("kw", [{"cat_lookup_smooth": 1.0},
                                {"cat_lookup_smooth": 1.0, "grow_policy": "oblivious"},
                                {"cat_lookup_smooth": 1.0, "adaptive_leaf_experts": True},
                                {"cat_lookup_smooth": 1.0, "adaptive_leaf_experts": True,
                                 "multi_output_tree": True}],
                         ids=["grower_lookups", "oblivious_lookups", "experts", "multi_output_experts"])
def test_lookups_enter_the_training_margins(kw):
    # Left out of the training margins, a lookup's effect would be fitted
    # again every round and the training loss would climb.
    x, y = lookup_data(3000, 4)
    losses = []
    for rounds in (5, 20, 40):
        m = model(**kw)
        m.fit(x, y, rounds)
        losses.append(log_loss(m, x, y))
    assert losses[2] < losses[1] < losses[0]


def test_leaf_experts_learn_categorical_effects_a_shallow_tree_cannot():
    x, y = lookup_data(3000, 5)
    ex, ey = lookup_data(2000, 6)
    kw = dict(max_depth=1, learning_rate=0.3)
    plain, experts = model(**kw), model(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, **kw)
    plain.fit(x, y, 20)
    experts.fit(x, y, 20)
    assert log_loss(experts, ex, ey) < log_loss(plain, ex, ey) - 0.1


def test_one_cpu_and_all_cpus_give_identical_models():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs at least two CPUs")
    code = textwrap.dedent("""
        import numpy as np, korvane
        rng = np.random.default_rng(8)
        n = 20000
        x = rng.normal(size=(n, 4)); x[:, 0] = rng.integers(0, 9, n); x[:, 1] = rng.integers(0, 5, n)
        y = (x[:, 0] + x[:, 1] + (x[:, 2] > 0)) % 3
        out = []
        for kw in (dict(stein_leaves=True, stein_levels=True, subsample_rate=0.8),
                   dict(cat_lookup_smooth=1.0, grow_policy="oblivious", n_trees_per_round=2),
                   dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, honest=True)):
            m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=4, seed=5,
                                     cat_features=[True, True, False, False], **kw)
            m.fit(x, y, 3)
            out.append(m.predict(x[:4000]).tobytes().hex())
        print(out)
    """)

    def run(prefix):
        return subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True, check=True,
                              env=dict(os.environ)).stdout

    assert run(["taskset", "-c", str(cpus[0])]) == run([])
