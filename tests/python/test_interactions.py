"""Automatic interaction columns, categorical demotion and residual
evidence: what fit adds, how prediction rows are widened, and the model
file."""
import json
import math
import textwrap

import numpy as np
import pytest

import korvane
from model_files import LEAF, on_one_cpu_and_all, tampered_load_error


def product_data(n, seed=0):
    """y = 2 x0 x1 + noise; columns 2-4 are noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    return x, 2.0 * x[:, 0] * x[:, 1] + 0.2 * rng.normal(size=n)


def categorical_data(n, seed=0):
    """Columns 0, 1 numeric; 2 and 3 categorical whose pair drives a binary target."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 6, n), rng.integers(0, 5, n)
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n), a, b]).astype(np.float64)
    hot = (a * 5 + b) % 3 == 0
    return x, (rng.random(n) < np.where(hot, 0.85, 0.15)).astype(np.float64)


def hash_of(a, b):
    ta, tb = int(math.trunc(a)), int(math.trunc(b))
    return float(((tb * 97) ^ (ta * 67)) & 0xFF)


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return path, json.loads(path.read_text())["model"]


def test_a_planted_product_is_found_first_and_lowers_the_test_loss(tmp_path):
    x, y = product_data(4000)
    tx, ty = product_data(2000, seed=1)
    losses = {}
    for auto in (False, True):
        m = korvane.KorvaneModel(max_depth=2, learning_rate=0.2, auto_interactions=auto, num_bins=64)
        m.fit(x, y, 40)
        losses[auto] = float(np.mean((m.predict(tx) - ty) ** 2))
        _, doc = saved(m, tmp_path)
        if auto:
            assert doc["numeric_interaction_pairs"][0] == [0, 1]
            assert 1 <= len(doc["numeric_interaction_pairs"]) <= 10
            assert len(doc["numeric_interaction_edges"]) == len(doc["numeric_interaction_pairs"])
            assert doc["n_features"] == 5 + len(doc["numeric_interaction_pairs"])
        else:
            assert doc["numeric_interaction_pairs"] == []
    # Depth-2 trees approximate x0 x1 poorly; the product column makes it one split.
    assert losses[True] < 0.5 * losses[False], losses


def test_hash_levels_are_the_hashes_of_the_training_rows(tmp_path):
    x, y = categorical_data(3000)
    m = korvane.KorvaneModel(task="binary", cat_features=[False, False, True, True], auto_cat_interactions=True,
                             max_depth=4, num_bins=32)
    m.fit(x, y, 20)
    _, doc = saved(m, tmp_path)
    assert doc["categorical_interaction_pairs"] == [[2, 3]]
    expected = sorted({hash_of(r[2], r[3]) for r in x})
    assert doc["categorical_interaction_edges"] == [expected]
    assert doc["numeric_interaction_pairs"] == []
    # Regression never hashes.
    r = korvane.KorvaneModel(cat_features=[False, False, True, True], auto_cat_interactions=True, num_bins=32)
    r.fit(x, y, 5)
    assert saved(r, tmp_path, "r.json")[1]["categorical_interaction_pairs"] == []


def test_a_refit_without_interactions_leaves_no_pairs(tmp_path):
    x, y = product_data(1000)
    m = korvane.KorvaneModel(max_depth=3, auto_interactions=True, num_bins=32)
    m.fit(x, y, 10)
    assert saved(m, tmp_path)[1]["numeric_interaction_pairs"]
    # The same object, switched off through its file and fitted again.
    path, doc = saved(m, tmp_path)
    doc_all = json.loads(path.read_text())
    doc_all["model"]["auto_interactions"] = False
    path.write_text(json.dumps(doc_all))
    again = korvane.KorvaneModel.load_model(str(path))
    again.fit(x, y, 10)
    doc = saved(again, tmp_path, "again.json")[1]
    assert doc["numeric_interaction_pairs"] == [] and doc["numeric_interaction_edges"] == []
    assert doc["n_features"] == 5
    again.predict(x[:5])


def hidden_level_data(n, seed=0):
    """Column 0: 150 levels with their own effects, NaN on a tenth of the
    rows (which shifts the target); columns 1 and 2 numeric."""
    rng = np.random.default_rng(seed)
    effect = 1.5 * np.random.default_rng(99).normal(size=150)
    level = rng.integers(0, 150, size=n)
    x = np.column_stack([level.astype(np.float64), rng.normal(size=n), rng.normal(size=n)])
    y = effect[level] + 0.5 * x[:, 1] + 0.3 * rng.normal(size=n)
    missing = rng.random(n) < 0.1
    x[missing, 0] = np.nan
    y[missing] += 4.0
    return x, y


def evidence_model(**kw):
    return korvane.KorvaneModel(cat_features=[True, False, False], cat_fold_evidence=True, num_bins=32, max_depth=4,
                                **kw)


def with_residual_rounds(tmp_path, rounds, **kw):
    """A fresh model whose settings include cfe_residual_rounds, which only a file sets."""
    x, y = hidden_level_data(200)
    seed_model = evidence_model(**kw)
    seed_model.fit(x, y, 1)
    path, _ = saved(seed_model, tmp_path, "seed.json")
    doc = json.loads(path.read_text())
    doc["model"]["cfe_residual_rounds"] = rounds
    path.write_text(json.dumps(doc))
    return korvane.KorvaneModel.load_model(str(path))


def present_missing_stump(feature):
    """A tree that sends the present rows of a categorical column left (-1) and
    its missing rows right (+1)."""
    return {"split_features": [feature, LEAF, LEAF], "split_bins": [0, 0, 0], "values": [0.0, -1.0, 1.0],
            "left_children": [1, 0, 0], "right_children": [2, 0, 0], "missing_goes_left": [False] * 3,
            "is_oblique_split": [False] * 3, "is_cat_split": [True, False, False], "cat_left_masks": [[1], [], []],
            "oblique_features": [LEAF] * 6, "oblique_weights": [0.0] * 6, "oblique_thresholds": [0.0] * 3,
            "cat_lookups": [None] * 3, "ramp_slopes": [], "ramp_features": [], "ramp_k": 1, "leaf_pair_slopes": [],
            "leaf_pair_features": [], "quad_slopes": [], "quad_pairs": [], "quad_n_interactions": 0,
            "node_h_sum": [2.0, 1.0, 1.0], "node_count": [2, 1, 1], "cat_pair_feat2": [LEAF] * 3,
            "cat_pair_bucket_map_a": [[], [], []], "cat_pair_bucket_map_b": [[], [], []],
            "cat_pair_cell_mask": [0] * 3, "cat_pair_k_buckets": [0] * 3}


def test_a_demoted_column_routes_present_rows_as_present(tmp_path):
    x, y = hidden_level_data(3000)
    m = evidence_model()
    m.fit(x, y, 5)
    path, doc = saved(m, tmp_path)
    assert doc["binned"]["bin_edges"][0] == [0.0]
    assert doc["binned"]["is_categorical"][0] is True
    assert doc["binned"]["cll_is_categorical"][0] is False
    # The trained bins, with one tree splitting present against missing on the demoted column.
    full = json.loads(path.read_text())
    full["model"]["trees"] = [present_missing_stump(0)]
    full["model"]["dart_tree_weights"] = [1.0]
    full["model"]["tree_in_sample"] = []
    path.write_text(json.dumps(full))
    stump = korvane.KorvaneModel.load_model(str(path))
    rows = np.repeat(x[:1], 5, axis=0)
    rows[:, 0] = [x[0, 0] if np.isfinite(x[0, 0]) else 3.0, 1000.0, 2000.5, -7.0, np.nan]
    lr = full["model"]["learning_rate"]
    for method, args in [("predict", ()), ("predict_with_tree_mask", (bytes([1]),)), ("predict_pruned", (0.0,))]:
        out = np.asarray(getattr(stump, method)(rows, *args))
        # Seen and unseen levels alike are present: left; NaN is missing: right.
        np.testing.assert_allclose(out[4] - out[:4], 2.0 * lr, rtol=1e-12, err_msg=method)
    assert stump.leaf_indices(rows) == [1, 1, 1, 1, 2]
    # cfe_demote_raw=False keeps the levels for the trees.
    kept = evidence_model(cfe_demote_raw=False)
    kept.fit(x, y, 5)
    assert len(saved(kept, tmp_path, "kept.json")[1]["binned"]["bin_edges"][0]) == 150


def test_residual_tables_share_the_fold_evidence_keys_and_counts(tmp_path):
    x, y = hidden_level_data(2000)
    m = with_residual_rounds(tmp_path, 3)
    m.fit(x, y, 20)
    doc = saved(m, tmp_path)[1]
    tuples = doc["cfe_tuples"]
    assert len(doc["cfe_resid_tables"]) == len(tuples) >= 1
    for evidence, residual in zip(doc["cfe_tables"], doc["cfe_resid_tables"]):
        assert sorted(evidence) == sorted(residual)
        for key, (count, sums) in residual.items():
            assert count == evidence[key][0]
            assert len(sums) == 1
    # T tuple columns and a combined one after the fold-evidence columns.
    assert doc["binned"]["n_raw_features"] == doc["n_features"]
    resid_prior = doc["cfe_resid_prior"]
    assert math.isfinite(resid_prior) and resid_prior != 0.0
    # Too few rows: the rounds do not run and leave nothing.
    small = with_residual_rounds(tmp_path, 3)
    small.fit(x[:79], y[:79], 3)
    assert saved(small, tmp_path, "small.json")[1]["cfe_resid_tables"] == []


WIDTH_CASES = [
    ("interactions", dict(auto_interactions=True, max_depth=3, num_bins=32)),
    ("hashes", dict(task="binary", cat_features=[False, False, True, True], auto_cat_interactions=True,
                    max_depth=3, num_bins=32)),
    ("multiclass hashes", dict(task="multiclass", cat_features=[False, False, True, True],
                               auto_cat_interactions=True, max_depth=3, num_bins=32)),
]


def fitted_case(kw):
    x, y = categorical_data(1500) if "cat_features" in kw else product_data(1500)
    if kw.get("task") == "multiclass":
        y = (x[:, 2] + x[:, 3]) % 3
    m = korvane.KorvaneModel(**kw)
    m.fit(x, y, 8)
    return m, x


@pytest.mark.parametrize("name,kw", WIDTH_CASES, ids=[c[0] for c in WIDTH_CASES])
def test_save_load_and_width_refusals(name, kw, tmp_path):
    m, x = fitted_case(kw)
    path, doc = saved(m, tmp_path)
    derived = len(doc["numeric_interaction_pairs"]) + len(doc["categorical_interaction_pairs"])
    assert derived >= 1
    c = x.shape[1]
    assert doc["n_features"] == c + derived
    again = korvane.KorvaneModel.load_model(str(path))
    rows = x[:300].copy()
    rows[::7, 2] = np.nan
    rows[1, 3] = 250.0  # a hash level training never saw
    n = m.n_trees()
    mask = bytes([1, 0] * (n // 2) + [1] * (n % 2))
    for method, args in [("predict", ()), ("predict_truncated", (n // 2,)), ("predict_pruned", (0.5,)),
                         ("predict_with_tree_mask", (mask,)), ("leaf_indices", ())]:
        assert np.array_equal(np.asarray(getattr(m, method)(rows, *args)),
                              np.asarray(getattr(again, method)(rows, *args))), method
    for width in (c - 1, c + 1, c + derived):
        with pytest.raises(ValueError, match=f"^predict: x has {width} columns, the model was trained on {c}$"):
            m.predict(np.zeros((2, width)))


@pytest.mark.parametrize("tamper,reason", [
    (lambda d: d["numeric_interaction_pairs"].__setitem__(0, [0, 5]),
     "numeric_interaction_pairs entry 0 names column 5 past the input width 5"),
    # One more table column narrows the raw width to 4.
    (lambda d: d["numeric_interaction_pairs"].append([3, 4]) or d["numeric_interaction_edges"].append([0.0]),
     "names column 4 past the input width 4"),
])
def test_files_whose_tables_do_not_fit_the_raw_width_are_refused(tamper, reason, tmp_path):
    m, _ = fitted_case(WIDTH_CASES[0][1])
    assert reason in tampered_load_error(m, tamper, tmp_path)


@pytest.mark.parametrize("tamper,reason", [
    # No table at all is a model without residual columns; one per tuple or none.
    (lambda d: d["cfe_resid_tables"].append({}), "cfe_resid_tables has 2 entries but cfe_tuples has 1"),
    (lambda d: next(iter(d["cfe_resid_tables"][0].values()))[1].append(1.0), "holds 2 sums, expected 1"),
])
def test_inconsistent_residual_tables_are_refused(tamper, reason, tmp_path):
    x, y = hidden_level_data(600)
    m = with_residual_rounds(tmp_path, 2)
    m.fit(x, y, 3)
    assert len(saved(m, tmp_path)[1]["cfe_tuples"]) == 1
    assert tampered_load_error(m, tamper, tmp_path).endswith(reason)


def test_fit_binned_keeps_refusing_interactions():
    x, y = product_data(200)
    for kw in (dict(auto_interactions=True), dict(auto_cat_interactions=True)):
        with pytest.raises(ValueError, match=r"^fit_binned cannot reuse cached bins when auto_interactions, "):
            korvane.KorvaneModel(**kw).fit_binned(korvane.KorvaneDataset(x, y, num_bins=32), 2)


def test_one_cpu_and_all_give_identical_models(tmp_path):
    code = textwrap.dedent("""
        import json, sys, numpy as np, korvane
        rng = np.random.default_rng(3)
        n = 6000
        x = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.normal(size=n),
                             rng.integers(0, 90, n), rng.integers(0, 6, n), rng.integers(0, 4, n)]).astype(float)
        x[::13, 3] = np.nan
        y = (x[:, 0] * x[:, 1] + np.sin(x[:, 3]) + ((x[:, 4] + x[:, 5]) % 2) + rng.normal(size=n) > 0.5)
        y = y.astype(np.float64)
        kw = dict(task="binary", cat_features=[False, False, False, True, True, True], cat_fold_evidence=True,
                  auto_interactions=True, auto_cat_interactions=True, num_bins=64, max_depth=4)
        m = korvane.KorvaneModel(**kw)
        m.fit(x[:50], y[:50], 1)
        m.save_model(sys.argv[1])
        doc = json.load(open(sys.argv[1]))
        doc["model"]["cfe_residual_rounds"] = 3
        json.dump(doc, open(sys.argv[1], "w"))
        m = korvane.KorvaneModel.load_model(sys.argv[1])
        m.fit(x, y, 15)
        m.save_model(sys.argv[1])
        np.save(sys.argv[2], m.predict(x))
    """)
    outputs = on_one_cpu_and_all(code, tmp_path)
    assert outputs[0] == outputs[1]
    doc = json.loads(outputs[0][0])["model"]
    # Every group took part: products, hashes, fold evidence with a demoted column, residual tables.
    assert doc["numeric_interaction_pairs"] and doc["categorical_interaction_pairs"]
    assert doc["cfe_resid_tables"]
    assert doc["binned"]["bin_edges"][3] == [0.0]
