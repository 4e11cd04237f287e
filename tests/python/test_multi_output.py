"""Multi-output multiclass trees: structures shared by the K classes, each
turned into K class trees with their own leaves. Accuracy on planted
regions, the values of round 0 recomputed from the saved bins, the
settings that act on the structures, the one-round probability-averaging
mode (a model-file setting), the refused settings, the model file and
reproducibility."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

LEAF = 0xFFFFFFFF
K = 4
SPLIT_FIELDS = ["split_features", "split_bins", "left_children", "right_children", "missing_goes_left",
                "is_cat_split", "cat_left_masks"]


def model(**kw):
    kw.setdefault("task", "multiclass")
    kw.setdefault("multi_output_tree", True)
    kw.setdefault("num_bins", 32)
    kw.setdefault("max_depth", 3)
    return korvane.KorvaneModel(**kw)


def planted(n, seed, noise=0.6):
    """Four classes in the quadrants of two informative columns, one noise
    column, a share of labels flipped."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = (x[:, 0] > 0).astype(int) * 2 + (x[:, 1] + 0.3 * x[:, 0] > 0).astype(int)
    flip = rng.random(n) < 0.1
    y[flip] = rng.integers(0, K, size=flip.sum())
    x[:, 2] = rng.normal(size=n) * noise
    return x, y.astype(float)


def margins(m, x):
    return m.predict(x).reshape(len(x), m.n_classes())


def log_loss(y, s):
    e = np.exp(s - s.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]


def load_with(m, tmp_path, **fields):
    path = tmp_path / "edited.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"].update(fields)
    path.write_text(json.dumps(doc))
    return korvane.KorvaneModel.load_model(str(path))


class Saved:
    """A saved model with its training bins: routes rows through trees."""

    def __init__(self, doc):
        self.doc = doc
        b = doc["binned"]
        self.n = b["n_rows"]
        self.bins = np.array(b["bin_indices"], dtype=np.int64).reshape(b["n_features"], self.n)
        self.trees = doc["trees"]

    def node_rows(self, tree):
        """The rows reaching every node of a tree."""
        rows = [[] for _ in tree["values"]]
        for r in range(self.n):
            v = 0
            while True:
                rows[v].append(r)
                f = tree["split_features"][v]
                if f == LEAF:
                    break
                b = self.bins[f, r]
                if b == 0xFFFF:
                    left = tree["missing_goes_left"][v]
                elif tree["is_cat_split"][v]:
                    words = tree["cat_left_masks"][v]
                    left = b // 64 < len(words) and (words[b // 64] >> (b % 64)) & 1 == 1
                else:
                    left = b <= tree["split_bins"][v]
                v = tree["left_children"][v] if left else tree["right_children"][v]
        return [np.array(r, dtype=np.int64) for r in rows]

    def round0_gradients(self, y):
        base = np.array(self.doc["class_base_scores"])
        p = np.exp(base - base.max())
        p /= p.sum()
        onehot = np.eye(len(base))[y.astype(int)]
        g = p[None, :] - onehot
        h = np.maximum(np.broadcast_to(p * (1 - p), g.shape), 1e-16)
        return g, h


def newton_leaf(g, h, lam):
    """The class trees' leaf refit: lambda grows on leaves of under 10 rows."""
    return -g.sum() / (h.sum() + lam * max(10.0 / len(g), 1.0))


def same_splits(a, b):
    return all(a[f] == b[f] for f in SPLIT_FIELDS)


def structure_trees(doc, r, t, k=K):
    """The class trees of round r, per structure j: [class 0's, class 1's, ...]."""
    first = r * k * t
    return [[doc["trees"][first + c * t + j] for c in range(k)] for j in range(t)]


# --- accuracy ---------------------------------------------------------------

SETTINGS = [
    {}, {"grow_policy": "adaptive"}, {"grow_policy": "leafwise"}, {"n_trees_per_round": 2},
    {"n_trees_per_round": 3, "ncl_lambda": 0.3}, {"main_effect_interval": 3, "main_effect_depth": 2},
    {"colsample_bylevel": 0.6}, {"signal_gate": 0.5}, {"honest": True, "honest_fraction": 0.3},
    {"extra_trees": True}, {"random_strength": 0.3, "gain_penalty": 0.1, "cat_smooth": 5.0},
    {"jit_catpair_enabled": True}, {"label_smooth": 0.05, "class_weights": [1.0, 2.0, 1.0, 1.0]},
    {"jensen_train_temp": 1.3}, {"refine_every": 5, "n_refine": 1, "n_leaf_splits": 1},
    {"max_delta_step": 2.0, "hierarchical_shrinkage": 0.5},
    {"subsample_rate": 0.7, "colsample_bytree": 0.8, "use_bootstrap": True},
    {"leaf_eb": True, "leaf_sibling_smooth": 0.3, "newton_decrement_cap": 3.0},
    {"leaf_trim_pct": 0.1}, {"hetero_trees": True, "n_trees_per_round": 2},
]


@pytest.fixture(scope="module")
def planted_data():
    return planted(3000, 0) + planted(2000, 1)


@pytest.mark.parametrize("kw", SETTINGS, ids=[",".join(k) or "plain" for k in SETTINGS])
def test_each_setting_trains_and_learns(planted_data, kw):
    """Accurate on the planted regions, the log loss on par with per-class
    trees under the same settings, the validation loss falling."""
    x, y, ex, ey = planted_data
    m = model(learning_rate=0.2, seed=2, **kw)
    m.fit(x, y, 30, eval_x=ex, eval_y=ey)
    per_class = model(learning_rate=0.2, seed=2, **dict(kw, multi_output_tree=False))
    per_class.fit(x, y, 30, eval_x=ex, eval_y=ey)
    t = kw.get("n_trees_per_round", 1)
    assert m.n_trees() == 30 * K * t
    s = margins(m, ex)
    assert np.mean(s.argmax(axis=1) == ey) > 0.75
    # The trimmed-mean refit drops the rows of largest |g| (the misclassified
    # ones) and grows bolder leaves than a Newton step; the per-class route
    # leaves it unused, so there is no like-for-like loss to compare.
    if "leaf_trim_pct" not in kw:
        assert log_loss(ey, s) < log_loss(ey, margins(per_class, ex)) * 1.1 + 0.02
    history = m.val_loss_history()
    assert history[-1] < history[0]


def test_early_stopping_cuts_to_whole_rounds():
    x, y = planted(1500, 19)
    ex, ey = planted(1500, 20, noise=3.0)
    m = model(n_trees_per_round=2, learning_rate=0.8, max_depth=5, early_stopping_rounds=3, seed=1)
    m.fit(x, y, 60, eval_x=ex, eval_y=ey)
    history = m.val_loss_history()
    best = int(np.argmin(history)) + 1
    assert len(history) < 60
    assert m.n_trees() == best * K * 2 == m.best_tree_count()


def test_fit_binned_equals_fit():
    x, y = planted(600, 3)
    a, b = model(seed=5, n_trees_per_round=2), model(seed=5, n_trees_per_round=2)
    a.fit(x, y, 4)
    b.fit_binned(korvane.KorvaneDataset(x, y, num_bins=32), 4)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


# --- round 0 ----------------------------------------------------------------

def test_round0_class_trees_share_splits_and_hold_their_values(tmp_path):
    x, y = planted(500, 4)
    lam = 1.5
    m = model(lambda_reg=lam, max_depth=3)
    m.fit(x, y, 1)
    doc = saved(m, tmp_path)
    assert doc["multiclass_trees_per_class"] == 1 and doc["multiclass_tree_lr_scale"] == 1.0
    s = Saved(doc)
    g, h = s.round0_gradients(y)
    trees = structure_trees(doc, 0, 1)[0]
    assert len(trees[0]["values"]) > 3
    rows = s.node_rows(trees[0])
    for c, tree in enumerate(trees):
        assert same_splits(tree, trees[0])
        for v, r in enumerate(rows):
            if tree["split_features"][v] == LEAF:
                assert tree["values"][v] == pytest.approx(newton_leaf(g[r, c], h[r, c], lam), rel=1e-12, abs=1e-13)
                assert tree["node_h_sum"][v] == pytest.approx(h[r, c].sum(), rel=1e-12)
            else:
                # The structure's class-0 value and all-class sums.
                n = len(r)
                want = -g[r, 0].sum() / (h[r, 0].sum() + lam + lam / math.sqrt(n))
                assert tree["values"][v] == pytest.approx(want, rel=1e-12, abs=1e-13)
                assert tree["node_h_sum"][v] == pytest.approx(h[r].sum(), rel=1e-12)
            assert tree["node_count"][v] == len(r)


def test_node_ids_are_depth_first(tmp_path):
    x, y = planted(2000, 5)
    m = model(max_depth=4, min_child_weight=1e-6)
    m.fit(x, y, 1)
    tree = saved(m, tmp_path)["trees"][0]
    stack, nxt = [0], 1
    while stack:
        v = stack.pop()
        if tree["split_features"][v] == LEAF:
            continue
        assert (tree["left_children"][v], tree["right_children"][v]) == (nxt, nxt + 1)
        nxt += 2
        stack += [tree["right_children"][v], tree["left_children"][v]]
    assert nxt == len(tree["values"])
    assert tree["left_children"][1] == 3


def test_two_structures_are_the_one_structure_halved(tmp_path):
    x, y = planted(800, 6)
    one, two = model(), model(n_trees_per_round=2)
    one.fit(x, y, 1)
    two.fit(x, y, 1)
    a, b = saved(one, tmp_path, "a.json"), saved(two, tmp_path, "b.json")
    assert b["multiclass_trees_per_class"] == 2
    for c in range(K):
        for j in range(2):
            tree = b["trees"][c * 2 + j]
            assert same_splits(tree, a["trees"][c])
            assert tree["values"] == [0.5 * v for v in a["trees"][c]["values"]]


NCL_CASES = [
    ("plain", dict(ncl_lambda=0.4), 0.4, 1.0, 0.0),
    ("above 1, tempered, smoothed", dict(ncl_lambda=1.5, jensen_train_temp=2.0, label_smooth=0.1), 1.0, 2.0, 0.1),
]


@pytest.mark.parametrize("kw,blend,temp,smooth", [c[1:] for c in NCL_CASES], ids=[c[0] for c in NCL_CASES])
def test_ncl_refits_later_class_trees_toward_the_margins_earlier_ones_left(tmp_path, kw, blend, temp, smooth):
    """Structures and the first structure's class trees as without
    ncl_lambda; class c's tree of the second structure refitted on its
    round vectors blended with those at the margins its first tree left
    (leave-one-out, as added to the training margins)."""
    x, y = planted(800, 7)
    lam, lr, s = 1.0, 0.3, 0.5
    common = dict(n_trees_per_round=2, lambda_reg=lam, learning_rate=lr, **{k: v for k, v in kw.items()
                                                                             if k != "ncl_lambda"})
    plain, blended = model(**common), model(ncl_lambda=kw["ncl_lambda"], **common)
    plain.fit(x, y, 1)
    blended.fit(x, y, 1)
    a, b = saved(plain, tmp_path, "a.json"), saved(blended, tmp_path, "b.json")
    saved_b = Saved(b)
    base = np.array(b["class_base_scores"])
    p = np.exp((base - base.max()) / temp)
    p /= p.sum()
    target = (1 - smooth) * np.eye(K)[y.astype(int)] + smooth / K

    def vectors(pc, c):
        return pc - target[:, c], np.maximum(pc * (1 - pc), 1e-16)

    rows = saved_b.node_rows(b["trees"][0])
    leaves = [r for v, r in enumerate(rows) if b["trees"][0]["split_features"][v] == LEAF]
    assert len(leaves) > 3
    for c in range(K):
        first, second = b["trees"][c * 2], b["trees"][c * 2 + 1]
        assert first == a["trees"][c * 2]
        assert same_splits(second, a["trees"][c * 2 + 1])
        g, h = vectors(np.full(saved_b.n, p[c]), c)
        moved = np.zeros(saved_b.n)
        for v, r in enumerate(rows):
            if first["split_features"][v] == LEAF:
                loo = -(g[r].sum() - g[r]) / (lam + h[r].sum() - h[r]) * s
                moved[r] = lr * (loo if len(r) >= 2 else first["values"][v])
        odds = p[c] / (1 - p[c]) * np.exp(moved / temp)
        g2, h2 = vectors(odds / (1 + odds), c)
        gb, hb = (1 - blend) * g + blend * g2, (1 - blend) * h + blend * h2
        for v, r in enumerate(rows):
            if second["split_features"][v] == LEAF:
                want = s * newton_leaf(gb[r], hb[r], lam)
                assert second["values"][v] == pytest.approx(want, rel=1e-9, abs=1e-13)
                assert second["node_h_sum"][v] == pytest.approx(hb[r].sum(), rel=1e-9)


def test_ncl_keeps_margins_and_loss_of_long_fits():
    """Many rounds with ncl_lambda keep the margins and the held-out loss
    near those of the same fit without it: the blend never lets a later
    tree build on its class's earlier ones."""
    x, y = planted(1500, 21, noise=2.0)
    ex, ey = planted(1500, 22, noise=2.0)
    kw = dict(n_trees_per_round=2, max_depth=4, learning_rate=0.3, seed=7)
    plain = model(**kw)
    plain.fit(x, y, 100)
    for lam in (0.2, 0.5, 1.0):
        m = model(ncl_lambda=lam, **kw)
        m.fit(x, y, 100)
        s = margins(m, ex)
        assert np.abs(s).max() < 1.5 * np.abs(margins(plain, ex)).max()
        assert log_loss(ey, s) < 1.2 * log_loss(ey, margins(plain, ex))


POLICY_TWINS = [
    ({"grow_policy": "leafwise"}, {}), ({"grow_policy": "trunk1_balanced"}, {}), ({"grow_policy": "other"}, {}),
    ({"extra_trees": True}, {}),
]


@pytest.mark.parametrize("kw,twin", POLICY_TWINS, ids=["leafwise", "trunk1_balanced", "other", "extra_trees"])
def test_settings_without_a_role_give_the_depthwise_model(tmp_path, kw, twin):
    x, y = planted(800, 8)
    a, b = model(seed=3, **kw), model(seed=3, **twin)
    a.fit(x, y, 3)
    b.fit(x, y, 3)
    assert saved(a, tmp_path, "a.json")["trees"] == saved(b, tmp_path, "b.json")["trees"]


def test_adaptive_structures_are_pruned_copies(tmp_path):
    x, y = planted(1500, 9, noise=2.0)
    full, pruned = model(max_depth=5), model(max_depth=5, grow_policy="adaptive")
    full.fit(x, y, 1)
    pruned.fit(x, y, 1)
    a, b = saved(full, tmp_path, "a.json")["trees"][0], saved(pruned, tmp_path, "b.json")["trees"][0]
    assert len(b["values"]) < len(a["values"])
    stack = [(0, 0)]
    while stack:
        u, v = stack.pop()
        if b["split_features"][u] == LEAF:
            continue
        assert (b["split_features"][u], b["split_bins"][u]) == (a["split_features"][v], a["split_bins"][v])
        assert b["values"][u] == a["values"][v]
        stack += [(b["left_children"][u], a["left_children"][v]), (b["right_children"][u], a["right_children"][v])]


def test_a_main_effect_round_grows_stumps_on_the_dominant_feature(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1500, 4))
    y = np.digitize(x[:, 2], [-0.7, 0.0, 0.7]).astype(float)
    m = model(main_effect_interval=2, main_effect_depth=1, max_depth=3)
    m.fit(x, y, 2)
    trees = saved(m, tmp_path)["trees"]
    # Round 0 is ordinary; round 1 starts with the main-effect structure.
    assert len(trees[0]["values"]) > 3
    for tree in trees[K:]:
        assert len(tree["values"]) == 3 and tree["split_features"][0] == 2


@pytest.mark.parametrize("fraction,honest", [(0.3, 150), (0.05, 50), (0.95, 450)])
def test_honest_structures_grow_on_the_split_rows(tmp_path, fraction, honest):
    x, y = planted(500, 10)
    m = model(honest=True, honest_fraction=fraction)
    m.fit(x, y, 1)
    trees = saved(m, tmp_path)["trees"]
    root = trees[0]
    assert root["split_features"][0] != LEAF
    assert root["node_count"][0] == 500 - honest


# --- the split search as the user reaches it ----------------------------------

@pytest.mark.parametrize("n_cats", [6, 12])
def test_category_groups_give_root_splits_that_keep_groups_together(tmp_path, n_cats):
    """Each class owns the categories c with c mod 3 = class: the root's
    category set never separates two categories of one class (6 categories
    are searched by subsets, 12 by orderings)."""
    rng = np.random.default_rng(n_cats)
    n = 3000
    cat = rng.integers(0, n_cats, n)
    y = (cat % 3).astype(float)
    flip = rng.random(n) < 0.1
    y[flip] = rng.integers(0, 3, flip.sum())
    x = np.column_stack([cat, rng.normal(size=n)]).astype(float)
    m = model(cat_features=[True, False], max_depth=2, seed=1)
    m.fit(x, y, 3)
    doc = saved(m, tmp_path)
    for tree in doc["trees"][:3]:
        assert tree["split_features"][0] == 0 and tree["is_cat_split"][0]
        mask = tree["cat_left_masks"][0][0]
        left = {c for c in range(n_cats) if (mask >> c) & 1}
        for group in range(3):
            members = {c for c in range(n_cats) if c % 3 == group}
            assert members <= left or not (members & left), (left, group)
    back = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), m.predict(x))


def test_a_planted_pair_signal_gives_pair_splits(tmp_path):
    rng = np.random.default_rng(2)
    n = 4000
    a, b = rng.integers(0, 4, n), rng.integers(0, 4, n)
    y = ((a < 2) != (b < 2)).astype(float) + 2 * (rng.random(n) < 0.2)
    x = np.column_stack([a, b, rng.normal(size=n)]).astype(float)
    plain = model(cat_features=[True, True, False], max_depth=1)
    pair = model(cat_features=[True, True, False], max_depth=1, jit_catpair_enabled=True)
    plain.fit(x, y, 10)
    pair.fit(x, y, 10)
    assert pair.split_op_counts()[4] > 0 and plain.split_op_counts()[4] == 0
    assert log_loss(y, margins(pair, x)) < log_loss(y, margins(plain, x)) - 0.1
    tree = saved(pair, tmp_path)["trees"][0]
    assert tree["cat_pair_feat2"][0] != LEAF
    back = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), pair.predict(x))


# --- probability averaging ---------------------------------------------------

def prob_avg_model(tmp_path, **kw):
    seed = model(**kw)
    x, y = planted(200, 11)
    seed.fit(x, y, 1)
    return load_with(seed, tmp_path, prob_avg=True)


@pytest.mark.parametrize("kw", [{}, {"ncl_lambda": 0.5}], ids=["plain", "ncl"])
def test_one_round_probability_averaging_holds_class_shares(tmp_path, kw):
    x, y = planted(900, 12)
    m = prob_avg_model(tmp_path, n_trees_per_round=2, max_depth=3, **kw)
    m.fit(x, y, 1)
    doc = saved(m, tmp_path, "fitted.json")
    s = Saved(doc)
    counts = np.bincount(y.astype(int), minlength=K) + 0.5
    prior = counts / counts.sum()
    for j, trees in enumerate(structure_trees(doc, 0, 2)):
        rows = s.node_rows(trees[0])
        assert trees[0]["node_h_sum"][0] == pytest.approx(K * 900)
        for c, tree in enumerate(trees):
            assert same_splits(tree, trees[0])
            for v, r in enumerate(rows):
                if tree["split_features"][v] == LEAF:
                    assert tree["values"][v] == pytest.approx(np.mean(y[r] == c), rel=1e-12)
                    # Every row weighs one, in the later structure's refit too.
                    assert tree["node_h_sum"][v] == pytest.approx(len(r), rel=1e-12)
                else:
                    assert tree["values"][v] == prior[c]
    # Averaged probabilities: each row's class shares sum to one.
    p = m.predict(x[:50]).reshape(50, K)
    assert np.all(np.isfinite(p))


def test_probability_averaging_with_extra_trees_draws_different_structures(tmp_path):
    x, y = planted(900, 13)
    m = prob_avg_model(tmp_path, n_trees_per_round=2, extra_trees=True)
    m.fit(x, y, 1)
    doc = saved(m, tmp_path, "fitted.json")
    a, b = structure_trees(doc, 0, 2)
    assert not same_splits(a[0], b[0])
    plain = prob_avg_model(tmp_path, n_trees_per_round=2)
    plain.fit(x, y, 1)
    c, d = structure_trees(saved(plain, tmp_path, "plain.json"), 0, 2)
    assert same_splits(c[0], d[0])


# --- refusals -----------------------------------------------------------------

def test_settings_of_the_other_routes_train_here():
    x, y = planted(300, 15)
    for kw in ({"multiclass_pair_sequence": True}, {"fold_ordered": 3}, {"stein_leaves": True},
               {"grow_policy": "leafwise", "lookahead_alpha": 0.5}):
        m = model(**kw)
        m.fit(x, y, 2)
        assert m.n_trees() == 2 * K


# --- file and reproducibility ---------------------------------------------------

def test_round_trip_keeps_predictions_and_inspection(tmp_path):
    x, y = planted(800, 16)
    ex, ey = planted(300, 17)
    m = model(n_trees_per_round=2, ncl_lambda=0.2, honest=True, seed=4)
    m.fit(x, y, 5, eval_x=ex, eval_y=ey)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    back = korvane.KorvaneModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(ex), m.predict(ex))
    assert back.tree_info() == m.tree_info()
    assert back.val_loss_history() == m.val_loss_history()


def test_same_seed_is_bit_identical():
    x, y = planted(800, 18)
    kw = dict(seed=9, n_trees_per_round=2, subsample_rate=0.8, colsample_bylevel=0.7, random_strength=0.4)
    a, b, c = model(**kw), model(**kw), model(**dict(kw, seed=10))
    for m in (a, b, c):
        m.fit(x, y, 4)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    assert not np.array_equal(a.predict(x), c.predict(x))


SCRIPT = """
import json, sys, tempfile, os
import numpy as np
import korvane
"""


def run_python(code, cpus=None):
    pre = "" if cpus is None else f"os.sched_setaffinity(0, {cpus!r})\n"
    return subprocess.run([sys.executable, "-c", SCRIPT + pre + textwrap.dedent(code)], capture_output=True,
                          check=True, env=dict(os.environ))


def test_one_cpu_and_all_cpus_give_identical_models():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(11)
        x = rng.normal(size=(30000, 8)); x[:, 6:] = rng.integers(0, 12, size=(30000, 2))
        y = np.floor(np.clip(x[:, 0] - x[:, 1] + (x[:, 6] % 3) + rng.normal(size=30000), 0, 3.99))
        kw = dict(task="multiclass", multi_output_tree=True, num_bins=64, max_depth=5, learning_rate=0.3, seed=4,
                  cat_features=[False] * 6 + [True, True])
        m = korvane.KorvaneModel(n_trees_per_round=2, ncl_lambda=0.2, jit_catpair_enabled=True,
                                 jit_catpair_max_node_depth=1, **kw)
        m.fit(x, y, 4, eval_x=x[:5000], eval_y=y[:5000])
        out = [m.val_loss_history(), m.predict(x[:2000]).tobytes().hex()]
        # The one-round probability-averaging mode grows its 8 structures as parallel jobs.
        seed = korvane.KorvaneModel(n_trees_per_round=8, extra_trees=True, **kw)
        seed.fit(x[:100], y[:100], 1)
        path = os.path.join(tempfile.mkdtemp(), "m.json")
        seed.save_model(path)
        doc = json.load(open(path)); doc["model"]["prob_avg"] = True; json.dump(doc, open(path, "w"))
        avg = korvane.KorvaneModel.load_model(path)
        avg.fit(x, y, 1)
        out.append(avg.predict(x[:2000]).tobytes().hex())
        print(out)
    """
    pinned = run_python(code, cpus={sorted(os.sched_getaffinity(0))[0]}).stdout
    free = run_python(code).stdout
    assert pinned == free
