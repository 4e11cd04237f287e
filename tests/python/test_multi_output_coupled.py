"""Multi-output multiclass trees beyond the depth-wise structures: oblivious
structures, mixed structure kinds in a round, class values fitted jointly
with the full softmax Hessian, and lookup layouts shared by the classes with
their joint tables. Round-0 values are recomputed from the saved bins."""
import math
import os

import numpy as np
import pytest

import korvane
from test_multi_output import (K, LEAF, Saved, load_with, model, newton_leaf, planted, prob_avg_model, run_python,
                               same_splits, saved, structure_trees)


def levels(tree):
    """The node ids of each level of a complete tree (children of k at 2k+1, 2k+2)."""
    n = len(tree["values"])
    depth = int(round(math.log2(n + 1))) - 1
    assert n == 2 ** (depth + 1) - 1
    return [list(range(2 ** d - 1, 2 ** (d + 1) - 1)) for d in range(depth + 1)]


def assert_complete_oblivious(tree):
    lv = levels(tree)
    for d, nodes in enumerate(lv[:-1]):
        first = nodes[0]
        for v in nodes:
            assert tree["split_features"][v] != LEAF
            assert (tree["left_children"][v], tree["right_children"][v]) == (2 * v + 1, 2 * v + 2)
            for f in ("split_features", "split_bins", "missing_goes_left", "is_cat_split", "cat_left_masks"):
                assert tree[f][v] == tree[f][first]
            assert tree["node_count"][v] == tree["node_count"][2 * v + 1] + tree["node_count"][2 * v + 2]
    assert all(tree["split_features"][v] == LEAF for v in lv[-1])
    return len(lv) - 1


def depth_of(tree, v=0):
    if tree["split_features"][v] == LEAF:
        return 0
    return 1 + max(depth_of(tree, tree["left_children"][v]), depth_of(tree, tree["right_children"][v]))


def round0_probs(doc):
    base = np.array(doc["class_base_scores"])
    p = np.exp(base - base.max())
    return p / p.sum()


# --- oblivious structures -------------------------------------------------------

def test_oblivious_structures_hold_class0_values_inside_and_class_refits_at_leaves(tmp_path):
    x, y = planted(1500, 21)
    lam = 0.7
    m = model(grow_policy="oblivious", max_depth=3, lambda_reg=lam, seed=3)
    m.fit(x, y, 3)
    doc = saved(m, tmp_path)
    assert len(doc["trees"]) == 3 * K
    for r in range(3):
        trees = structure_trees(doc, r, 1)[0]
        assert assert_complete_oblivious(trees[0]) == 3
        assert all(same_splits(t, trees[0]) for t in trees)
    s = Saved(doc)
    g, h = s.round0_gradients(y)
    trees = structure_trees(doc, 0, 1)[0]
    rows = s.node_rows(trees[0])
    for c, t in enumerate(trees):
        for v, rr in enumerate(rows):
            assert t["node_count"][v] == len(rr)
            if t["split_features"][v] != LEAF:
                n = max(len(rr), 1)
                expect = -g[rr, 0].sum() / (h[rr, 0].sum() + lam + lam / math.sqrt(n))
                assert t["values"][v] == pytest.approx(expect, rel=1e-9, abs=1e-12)
                assert t["node_h_sum"][v] == pytest.approx(h[rr].sum(), rel=1e-9)
            elif len(rr):
                assert t["values"][v] == pytest.approx(newton_leaf(g[rr, c], h[rr, c], lam), rel=1e-9, abs=1e-12)


def test_deep_oblivious_structures_without_lambda_stay_finite():
    x, y = planted(600, 23)
    m = model(grow_policy="oblivious", max_depth=8, lambda_reg=0.0, min_child_weight=0.0)
    m.fit(x, y, 2)
    assert np.all(np.isfinite(m.predict(x)))
    assert m.n_trees() == 2 * K


def test_planted_pair_gives_a_pair_root_level(tmp_path):
    rng = np.random.default_rng(5)
    n = 2000
    a, b = rng.integers(0, 4, n), rng.integers(0, 4, n)
    x = np.column_stack([a, b, rng.normal(size=n)]).astype(float)
    y = (((a % 2) ^ (b % 2)) * 2 + (rng.random(n) < 0.3)).astype(float)
    kw = dict(grow_policy="oblivious", max_depth=2, cat_features=[True, True, False], jit_catpair_min_node_rows=8)
    doc = saved(fit(model(jit_catpair_enabled=True, **kw), x, y, 1), tmp_path)
    root = doc["trees"][0]
    assert root["cat_pair_feat2"][0] != LEAF
    assert assert_complete_oblivious(root) >= 1
    plain = saved(fit(model(**kw), x, y, 1), tmp_path, "plain.json")
    assert plain["trees"][0]["cat_pair_feat2"][0] == LEAF


def test_oblivious_extra_trees_under_probability_averaging_draw_their_thresholds(tmp_path):
    x, y = planted(900, 34)
    m = prob_avg_model(tmp_path, n_trees_per_round=2, grow_policy="oblivious", extra_trees=True)
    m.fit(x, y, 1)
    a, b = structure_trees(saved(m, tmp_path, "fitted.json"), 0, 2)
    assert_complete_oblivious(a[0])
    assert_complete_oblivious(b[0])
    assert not same_splits(a[0], b[0])
    plain = prob_avg_model(tmp_path, n_trees_per_round=2, grow_policy="oblivious")
    plain.fit(x, y, 1)
    c, d = structure_trees(saved(plain, tmp_path, "plain.json"), 0, 2)
    assert same_splits(c[0], d[0])


def fit(m, x, y, rounds, **kw):
    m.fit(x, y, rounds, **kw)
    return m


# --- mixed structure kinds ----------------------------------------------------

def test_hetero_round_mixes_oblivious_and_deeper_depthwise_structures(tmp_path):
    x, y = planted(1500, 24)
    lam, depth = 0.8, 3
    doc = saved(fit(model(hetero_trees=True, n_trees_per_round=3, max_depth=depth, lambda_reg=lam), x, y, 1), tmp_path)
    assert doc["multiclass_trees_per_class"] == 3
    s = Saved(doc)
    g, h = s.round0_gradients(y)
    structures = structure_trees(doc, 0, 3)
    assert assert_complete_oblivious(structures[1][0]) <= max(depth - 1, 2)
    assert depth_of(structures[2][0]) <= depth + 1
    for j, refit_lambda in ((1, 2 * lam), (2, lam / 2)):
        rows = s.node_rows(structures[j][0])
        for c, t in enumerate(structures[j]):
            for v, rr in enumerate(rows):
                if t["split_features"][v] == LEAF and len(rr):
                    expect = newton_leaf(g[rr, c], h[rr, c], refit_lambda) / 3
                    assert t["values"][v] == pytest.approx(expect, rel=1e-9, abs=1e-12)
    policy = saved(fit(model(hetero_trees=True, n_trees_per_round=3, grow_policy="oblivious"), x, y, 1),
                   tmp_path, "obl.json")
    first, second, _ = structure_trees(policy, 0, 3)
    assert_complete_oblivious(first[0])
    with pytest.raises(AssertionError):
        assert_complete_oblivious(second[0])  # the second structure is the other kind: depth-wise


# --- coupled class leaves -------------------------------------------------------

def joint_step(p, y_rows, n_classes, lam, cap=1.0):
    """The centred, capped Newton step of the softmax loss over rows with
    probabilities p (one row of K, or one per row) and labels y_rows, ridge
    max(lam + lam / sqrt(n), 1e-6)."""
    n = len(y_rows)
    P = np.broadcast_to(p, (n, n_classes))
    onehot = np.eye(n_classes)[y_rows.astype(int)]
    S = (P - onehot).sum(axis=0)
    A = np.diag(P.sum(axis=0)) - P.T @ P + max(lam + lam / math.sqrt(max(n, 1)), 1e-6) * np.eye(n_classes)
    xs = np.linalg.solve(A, -S)
    xs -= xs.mean()
    d = -S @ xs
    if np.isfinite(d) and d > cap * cap:
        xs *= cap / math.sqrt(d)
    return xs, A


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_coupled_leaves_are_the_joint_newton_steps(tmp_path, policy):
    x, y = planted(1200, 25)
    lam = 0.5
    m = fit(model(multiclass_coupled_leaves=True, lambda_reg=lam, max_depth=3, grow_policy=policy), x, y, 3)
    doc = saved(m, tmp_path)
    for r in range(3):
        trees = structure_trees(doc, r, 1)[0]
        values = np.array([t["values"] for t in trees])
        counts = np.array(trees[0]["node_count"])
        assert np.allclose(values[:, counts > 0].sum(axis=0), 0.0, atol=1e-12)
    s = Saved(doc)
    p = round0_probs(doc)
    trees = structure_trees(doc, 0, 1)[0]
    for v, rr in enumerate(s.node_rows(trees[0])):
        if not len(rr):
            continue
        xs, A = joint_step(p, y[rr], K, lam)
        got = np.array([t["values"][v] for t in trees])
        np.testing.assert_allclose(got, xs, rtol=1e-8, atol=1e-12)
        assert got @ A @ got <= 1.0 + 1e-9
    # Round 1 starts from margins that took each class tree's value times
    # (n - 1) / n for a row in a leaf of n rows.
    lr = doc["learning_rate"]
    leaf_rows = s.node_rows(trees[0])
    scores = np.tile(np.array(doc["class_base_scores"]), (len(y), 1))
    for c, t in enumerate(trees):
        for v, rr in enumerate(leaf_rows):
            if t["split_features"][v] == LEAF and len(rr):
                scores[rr, c] += lr * t["values"][v] * (len(rr) - 1) / len(rr)
    p1 = np.exp(scores - scores.max(axis=1, keepdims=True))
    p1 /= p1.sum(axis=1, keepdims=True)
    trees1 = structure_trees(doc, 1, 1)[0]
    for v, rr in enumerate(s.node_rows(trees1[0])):
        if len(rr):
            xs, _ = joint_step(p1[rr], y[rr], K, lam)
            np.testing.assert_allclose([t["values"][v] for t in trees1], xs, rtol=1e-7, atol=1e-10)
    back = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), m.predict(x))


# --- shared lookups ---------------------------------------------------------------

def lookup_data(n, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 5, n), rng.integers(0, 4, n)
    x = np.column_stack([a, b, rng.normal(size=n)]).astype(float)
    y = (a + 2 * b + (x[:, 2] > 0)) % K
    flip = rng.random(n) < 0.1
    y[flip] = rng.integers(0, K, flip.sum())
    return x, y.astype(float)


def joint_cells(doc):
    """Leaves whose K class lookups share a layout and sum to zero in every cell."""
    found = 0
    for trees in (structure_trees(doc, r, 1)[0] for r in range(len(doc["trees"]) // K)):
        for v in range(len(trees[0]["values"])):
            lks = [t["cat_lookups"][v] for t in trees]
            if any(lk is None for lk in lks) or len({(lk["feature"], lk["feature2"]) for lk in lks}) != 1:
                continue
            cells = np.array([lk["bin_values"] for lk in lks])
            if cells.shape[1] and np.allclose(cells.sum(axis=0), 0.0, atol=1e-12):
                found += 1
    return found


def test_shared_layouts_train_and_joint_tables_sum_to_zero_per_cell(tmp_path):
    x, y = lookup_data(3000, 26)
    kw = dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, cat_features=[True, True, False], max_depth=2,
              multiclass_coupled_leaves=True, lambda_reg=0.5)
    shared = fit(model(**kw), x, y, 3)
    doc = saved(shared, tmp_path, "shared.json")
    assert any(lk is not None for t in doc["trees"] for lk in t["cat_lookups"])
    assert np.all(np.isfinite(shared.predict(x)))
    joint = load_with(shared, tmp_path, multiclass_joint_cll=True)
    joint.fit(x, y, 3)
    jdoc = saved(joint, tmp_path, "joint.json")
    assert joint_cells(jdoc) > 0
    assert joint_cells(doc) == 0
    back = korvane.KorvaneModel.load_model(str(tmp_path / "joint.json"))
    np.testing.assert_array_equal(back.predict(x), joint.predict(x))
    # Plain lookups (no experts) train on the route as well.
    plain = fit(model(cat_lookup_smooth=1.0, cat_features=[True, True, False], max_depth=2), x, y, 2)
    assert np.all(np.isfinite(plain.predict(x)))


def three_cats(n, seed, label):
    rng = np.random.default_rng(seed)
    cats = rng.integers(0, 5, size=(n, 3)).astype(float)
    num = rng.normal(size=(n, 2))
    return np.column_stack([cats, num]), label(cats, num).astype(float)


def single_lookup_gains(s, rows, g, h, lam, mcw):
    """Per lookup feature of a leaf, the classes' summed Newton gain of its
    own cells (0.5 (score - base) with gamma 0), None below two occupied cells."""
    b = s.doc["binned"]
    cll = np.array(b["cll_hash_bins"], dtype=np.int64).reshape(b["n_features"], s.n)
    base = sum(g[rows, c].sum() ** 2 / (lam + h[rows, c].sum()) for c in range(g.shape[1]))
    gains = []
    for f in range(b["n_features"]):
        if not b["cll_is_categorical"][f] or b["cll_n_bins"][f] <= 1:
            continue
        score, m = 0.0, 0
        for q in range(b["cll_n_bins"][f]):
            cell = rows[cll[f, rows] == q]
            if h[cell].sum() < mcw:
                continue
            m += 1
            score += sum(g[cell, c].sum() ** 2 / (lam + h[cell, c].sum()) for c in range(g.shape[1]))
        gains.append(0.5 * (score - base) if m >= 2 else None)
    return gains, cll


def lookup_cell(lk, cll, r):
    a = cll[lk["feature"], r]
    if lk["feature2"] == LEAF:
        return a if a < len(lk["bin_values"]) else None
    b = cll[lk["feature2"], r]
    if lk["feature3"] == LEAF:
        return a * lk["pair_stride"] + b if lk["pair_stride"] else (257 * a + b) % len(lk["bin_values"])
    return (a * lk["pair_stride"] + b) * lk["triple_stride"] + cll[lk["feature3"], r]


JOINT_KW = dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, multiclass_coupled_leaves=True,
                cat_features=[True, True, True, False, False])


@pytest.mark.parametrize("depth,label,treated", [
    # Each class's margin turns on every category column: the leaves keep
    # two or three columns worth a lookup.
    (2, lambda cats, num: (cats.sum(axis=1) + (num[:, 0] > 0)) % 3, True),
    # The splits use up the second column's signal (cat1 > 2 is one split),
    # leaving one column with a positive gain at every leaf: no leaf gets a
    # shared layout, so no joint tables, and the setting changes nothing.
    (3, lambda cats, num: (cats[:, 0] + (cats[:, 1] > 2) + (num[:, 0] > 0)) % 3, False),
])
def test_joint_tables_fill_every_class_at_each_leaf_with_a_shared_layout(tmp_path, depth, label, treated):
    x, y = three_cats(3000, 44, label)
    lam, sigma, k = 1.0, 1.0, 3
    # Read from files without class priors, as a model made elsewhere may be.
    seed = fit(model(max_depth=depth, seed=9, num_bins=256, learning_rate=0.2, **JOINT_KW), x, y, 1)
    per_class = load_with(seed, tmp_path, class_base_scores=[])
    per_class.fit(x, y, 1)
    joint = load_with(seed, tmp_path, class_base_scores=[], multiclass_joint_cll=True)
    joint.fit(x, y, 1)
    doc, jdoc = saved(per_class, tmp_path, "p.json"), saved(joint, tmp_path, "j.json")
    s = Saved(jdoc)
    p = round0_probs(jdoc)
    g = p[None, :] - np.eye(k)[y.astype(int)]
    h = np.broadcast_to(p * (1 - p), g.shape)
    trees = structure_trees(jdoc, 0, 1, k)[0]
    n_treated = 0
    for v, rows in enumerate(s.node_rows(trees[0])):
        if trees[0]["split_features"][v] != LEAF or len(rows) < 8:
            continue
        gains, cll = single_lookup_gains(s, rows, g, h, lam, jdoc["min_child_weight"])
        if sum(gn is not None and gn > 0 for gn in gains) < 2:
            continue
        # A shared layout: every class carries the joint table on it.
        lks = [t["cat_lookups"][v] for t in trees]
        assert all(lk is not None for lk in lks), v
        layout = {(lk["feature"], lk["feature2"], lk["feature3"], lk["pair_stride"], lk["triple_stride"],
                   len(lk["bin_values"])) for lk in lks}
        assert len(layout) == 1
        J = np.array([lk["default_value"] for lk in lks])
        np.testing.assert_allclose(J, joint_step(p, y[rows], k, lam)[0], rtol=1e-9, atol=1e-12)
        cells = np.array([lk["bin_values"] for lk in lks])
        np.testing.assert_allclose(cells.sum(axis=0), 0.0, atol=1e-12)
        of = np.array([-1 if (q := lookup_cell(lks[0], cll, r)) is None else q for r in rows])
        for q in range(cells.shape[1]):
            cell_rows = rows[of == q]
            D = len(cell_rows) * (p * (1 - p)).sum()
            want = J
            if D >= jdoc["min_child_weight"]:
                step = joint_step(p, y[cell_rows], k, lam)[0]
                want = (sigma * J + D * step) / (sigma + D)
            np.testing.assert_allclose(cells[:, q], want, rtol=1e-8, atol=1e-12)
        n_treated += 1
    assert (n_treated > 0) == treated
    if treated:
        assert not np.array_equal(joint.predict(x), per_class.predict(x))
    else:
        assert jdoc["trees"] == doc["trees"]


def test_one_cpu_and_all_cpus_give_identical_coupled_models():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(3)
        x = rng.normal(size=(20000, 5)); x[:, 0] = rng.integers(0, 6, 20000)
        y = np.floor(np.clip(x[:, 1] - x[:, 2] + 0.3 * x[:, 0] + rng.normal(size=20000) + 2, 0, 3.99))
        kw = dict(task="multiclass", multi_output_tree=True, num_bins=64, max_depth=4, seed=2,
                  cat_features=[True, False, False, False, False])
        out = []
        for extra in (dict(grow_policy="oblivious", multiclass_coupled_leaves=True, signal_gate=0.5),
                      dict(hetero_trees=True, n_trees_per_round=3),
                      dict(adaptive_leaf_experts=True, cat_lookup_smooth=1.0, multiclass_coupled_leaves=True),
                      dict(ordered_boost=True, grow_policy="oblivious"),
                      dict(multiclass_coupled_leaves=True, min_child_weight=0.5)):
            m = korvane.KorvaneModel(**kw, **extra)
            m.fit(x, y, 3)
            out.append(m.predict(x[:3000]).tobytes().hex())
        print(out)
    """
    pinned = run_python(code, cpus={sorted(os.sched_getaffinity(0))[0]}).stdout
    assert pinned == run_python(code).stdout


# --- ordered buckets ----------------------------------------------------------------

def test_ordered_buckets_grow_each_bucket_on_the_other_buckets_rows(tmp_path):
    x, y = planted(3001, 27)
    m = fit(model(ordered_boost=True, max_depth=2), x, y, 2)  # 4 buckets by default
    doc = saved(m, tmp_path)
    assert doc["multiclass_trees_per_class"] == 4
    assert doc["multiclass_tree_lr_scale"] == 0.25
    assert len(doc["trees"]) == 2 * 4 * K
    # Class c's trees of round 0 are the 4 buckets' structures in order;
    # every root saw its bucket's complement of 2250 or 2251 rows.
    roots = sorted(doc["trees"][c * 4 + b]["node_count"][0] for c in range(K) for b in range(4))
    assert sorted(set(roots)) == [2250, 2251]
    assert roots.count(2250) == K
    for b in range(4):
        assert all(same_splits(doc["trees"][c * 4 + b], doc["trees"][b]) for c in range(K))
    assert np.all(np.isfinite(m.predict(x)))
    back = korvane.KorvaneModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), m.predict(x))


def test_ordered_buckets_learn_with_every_structure_kind():
    x, y = planted(2000, 28)
    ex, ey = planted(1000, 29)
    for kw in ({}, {"grow_policy": "oblivious", "multiclass_coupled_leaves": True},
               {"n_trees_per_round": 2, "subsample_rate": 0.6},
               {"main_effect_interval": 1, "main_effect_depth": 1}):
        m = fit(model(ordered_boost=True, learning_rate=0.3, **kw), x, y, 10, eval_x=ex, eval_y=ey)
        h = m.val_loss_history()
        assert h[-1] < h[0] - 0.1, kw


def test_main_effect_restricts_only_the_first_structure_of_bucket_zero(tmp_path):
    x, y = planted(1200, 30)
    doc = saved(fit(model(ordered_boost=True, main_effect_interval=1, main_effect_depth=2, max_depth=3), x, y, 1),
                tmp_path)
    structures = [doc["trees"][b] for b in range(4)]
    used = [{f for f in t["split_features"] if f != LEAF} for t in structures]
    assert len(used[0]) == 1 and depth_of(structures[0]) <= 2
    assert any(len(u) > 1 for u in used[1:])


def test_zero_buckets_from_a_file_train_and_predict_the_base_scores(tmp_path):
    x, y = planted(400, 31)
    m = load_with(fit(model(ordered_boost=True), x, y, 1), tmp_path, ordered_n_buckets=0)
    m.fit(x, y, 3)
    doc = saved(m, tmp_path, "zero.json")
    assert doc["multiclass_trees_per_class"] == 1 and doc["multiclass_tree_lr_scale"] == 1.0
    base = np.array(doc["class_base_scores"])
    np.testing.assert_allclose(m.predict(x).reshape(len(x), K), np.broadcast_to(base, (len(x), K)), atol=1e-12)


def test_ordered_bucket_tracks_stay_stable_over_many_rounds():
    # Each bucket's trees fit the other buckets' rows under that bucket's own
    # track; fitting them to the rows' own tracks instead couples the tracks
    # so that their differences grow by about (1 + lr / 3) a round and the
    # loss climbs without bound after a few dozen rounds.
    x, y = planted(2000, 32)
    ex, ey = planted(1000, 33)
    m = fit(model(ordered_boost=True, learning_rate=0.3), x, y, 80, eval_x=ex, eval_y=ey)
    h = m.val_loss_history()
    assert h[-1] < min(h) * 1.05 + 0.01
    assert h[-1] < h[0] - 0.3
