"""Categorical fold evidence: out-of-fold statistics of categorical tuples
as extra columns, their stored tables, prediction rows widened with the
same columns, and the model file."""
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from model_files import on_one_cpu_and_all, tampered_load_error

MASK = (1 << 64) - 1


def splitmix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def tuple_key(values):
    """The key of one row's tuple values, or None for a non-finite value."""
    h = 0x517CC1B7
    for v in values:
        if not math.isfinite(v):
            return None
        q = math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
        h = splitmix((((q & MASK) * 0x9E3779B97F4A7C15) & MASK) ^ h)
    return h >> 1


def hidden_level_data(task, n, seed=0):
    """Column 0 holds 150 levels with their own effects; 1 and 2 are numeric."""
    rng = np.random.default_rng(seed)
    effect = 1.5 * np.random.default_rng(99).normal(size=150)
    level = rng.integers(0, 150, size=n)
    x = np.column_stack([level.astype(np.float64), rng.normal(size=n), rng.normal(size=n)])
    signal = effect[level] + 0.5 * x[:, 1]
    if task == "regression":
        return x, signal + 0.5 * rng.normal(size=n)
    return x, (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)


def model(task, evidence, **kw):
    # max_cat_bins=2 keeps two levels for native splits: the other 148 are one overflow bin.
    return korvane.KorvaneModel(task=task, cat_features=[True, False, False], max_cat_bins=2,
                                cat_fold_evidence=evidence, num_bins=32, max_depth=4,
                                learning_rate=0.1, **kw)


def auc(y, score):
    ranks = np.empty(len(score))
    ranks[np.argsort(score, kind="stable")] = np.arange(1, len(score) + 1)
    pos = y > 0.5
    return (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())


@pytest.fixture(scope="module")
def fitted():
    x, y = hidden_level_data("regression", 3000)
    m = model("regression", True)
    m.fit(x, y, 60)
    return m, x, y


def test_levels_hidden_from_native_splits_are_recovered():
    for task in ("regression", "binary"):
        x, y = hidden_level_data(task, 3000)
        tx, ty = hidden_level_data(task, 2000, seed=1)
        plain, cfe = model(task, False), model(task, True)
        plain.fit(x, y, 60)
        cfe.fit(x, y, 60)
        if task == "regression":
            mse = [np.mean((m.predict(tx) - ty) ** 2) for m in (plain, cfe)]
            assert mse[1] < 0.5 * mse[0], mse
        else:
            aucs = [auc(ty, m.predict(tx)) for m in (plain, cfe)]
            assert aucs[1] > aucs[0] + 0.08, aucs
        # Training used 3 raw columns plus the single's main column, the
        # overall aggregate and the singles aggregate and maximum.
        assert len(cfe.feature_split_counts()) == 7


def test_stored_state_equals_a_recomputation(fitted, tmp_path):
    m, x, y = fitted
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert doc["cfe_tuples"] == [[0]]
    assert doc["cfe_n_out"] == 1
    assert doc["cfe_prior"] == [pytest.approx(float(np.mean(y)), rel=1e-12)]
    table = {}
    for row, target in zip(x, y):
        entry = table.setdefault(str(tuple_key([row[0]])), [0.0, 0.0])
        entry[0] += 1
        entry[1] += target
    stored = doc["cfe_tables"][0]
    assert sorted(stored) == sorted(table)
    for key, (count, sums) in stored.items():
        assert count == table[key][0]
        assert sums == [pytest.approx(table[key][1], rel=1e-12, abs=1e-12)]
    # Keys are written in ascending order.
    assert [int(k) for k in stored] == sorted(int(k) for k in stored)


def test_unseen_missing_and_infinite_categories_predict(fitted):
    m, x, _ = fitted
    rows = np.repeat(x[:1], 5, axis=0)
    rows[:, 0] = [x[0, 0], 1000.0, np.nan, np.inf, -np.inf]
    out = m.predict(rows)
    assert np.all(np.isfinite(out))
    # No statistic for any of the last four: they differ from the seen level.
    assert out[1] != out[0]


def test_every_prediction_method_widens_and_save_load_keeps_them(fitted, tmp_path):
    m, x, _ = fitted
    path = tmp_path / "m.json"
    m.save_model(str(path))
    again = korvane.KorvaneModel.load_model(str(path))
    rows = x[:200]
    n = m.n_trees()
    mask = bytes([1, 0] * (n // 2) + [1] * (n % 2))
    for method, args in [("predict", ()), ("predict_truncated", (n // 2,)), ("predict_checkpoints", ([0, 5, n],)),
                         ("predict_pruned", (0.5,)), ("predict_with_tree_mask", (mask,)), ("leaf_indices", ())]:
        a = getattr(m, method)(rows, *args)
        b = getattr(again, method)(rows, *args)
        assert np.array_equal(np.asarray(a), np.asarray(b)), method
    np.testing.assert_allclose(m.predict_truncated(rows, n), m.predict(rows), rtol=1e-13, atol=1e-13)
    # The width rule holds before widening: x must have the raw width.
    for method, args in [("predict", ()), ("leaf_indices", ())]:
        with pytest.raises(ValueError, match=f"^{method}: x has 4 columns, the model was trained on 3$"):
            getattr(m, method)(np.zeros((2, 4)), *args)
    with pytest.raises(ValueError, match="^predict: x has 2 columns, the model was trained on 3$"):
        m.predict(np.zeros((2, 2)))


def test_one_cpu_and_all_give_identical_models(tmp_path):
    code = textwrap.dedent("""
        import sys, numpy as np, korvane
        rng = np.random.default_rng(3)
        n = 1500
        x = np.column_stack([rng.integers(0, 40, n), rng.integers(0, 7, n), rng.integers(0, 5, n),
                             rng.normal(size=n)]).astype(np.float64)
        x[::17, 1] = np.nan
        y = (np.sin(x[:, 0]) + 0.3 * x[:, 2] + rng.normal(size=n) > 0).astype(np.float64)
        m = korvane.KorvaneModel(task="binary", cat_features=[True, True, True, False],
                                 cat_fold_evidence=True, num_bins=32, max_depth=4)
        m.fit(x, y, 20)
        m.save_model(sys.argv[1])
        np.save(sys.argv[2], m.predict(x))
    """)
    outputs = on_one_cpu_and_all(code, tmp_path)
    assert outputs[0] == outputs[1]
    doc = json.loads(outputs[0][0])["model"]
    # Singles, then pairs and triples of the three flagged columns.
    assert {len(t) for t in doc["cfe_tuples"]} >= {1, 2}


def test_fold_evidence_needs_forty_rows():
    x, y = hidden_level_data("regression", 39)
    m = model("regression", True)
    m.fit(x, y, 3)
    assert len(m.feature_split_counts()) == 3
    x, y = hidden_level_data("regression", 40)
    m.fit(x, y, 3)
    assert len(m.feature_split_counts()) == 7


@pytest.mark.parametrize("tamper, reason", [
    (lambda m: m["cfe_tables"].pop(), "cfe_tables has 0 entries but cfe_tuples has 1"),
    (lambda m: m["cfe_tuples"].__setitem__(0, []), "cfe_tuples entry 0 is empty"),
    (lambda m: m["cfe_prior"].append(0.5), "cfe_prior has 2 values but cfe_n_out is 1"),
    (lambda m: next(iter(m["cfe_tables"][0].values()))[1].append(1.0), "sums, expected 1"),
])
def test_inconsistent_fold_evidence_files_are_refused(fitted, tmp_path, tamper, reason):
    assert tampered_load_error(fitted[0], tamper, tmp_path).endswith(reason)


def test_multiclass_fold_evidence_describes_every_class(tmp_path):
    rng = np.random.default_rng(4)
    n = 2400
    level_class = np.random.default_rng(5).integers(0, 3, size=150)
    level = rng.integers(0, 150, size=n)
    x = np.column_stack([level.astype(np.float64), rng.normal(size=n), rng.normal(size=n)])
    y = np.where(rng.random(n) < 0.8, level_class[level], rng.integers(0, 3, size=n)).astype(np.float64)
    plain, cfe = model("multiclass", False), model("multiclass", True)
    plain.fit(x[:1600], y[:1600], 30)
    cfe.fit(x[:1600], y[:1600], 30)
    # Per class an aggregate and a maximum: 3 raw + 2 x 3 columns.
    assert len(cfe.feature_split_counts()) == 9
    accuracy = [np.mean(m.predict(x[1600:]).reshape(-1, 3).argmax(axis=1) == y[1600:]) for m in (plain, cfe)]
    assert accuracy[1] > accuracy[0] + 0.2, accuracy
    path = tmp_path / "m.json"
    cfe.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert doc["cfe_n_out"] == 3 and len(doc["cfe_prior"]) == 3
    assert all(len(sums) == 3 for _, sums in doc["cfe_tables"][0].values())
    again = korvane.KorvaneModel.load_model(str(path))
    assert np.array_equal(again.predict(x[1600:]), cfe.predict(x[1600:]))


def test_table_memory_stays_near_a_few_words_per_key():
    # Four columns of 20,000 levels over 300,000 rows: the pairs, triples and
    # quads are nearly unique per row, about 3.4 million table keys in all,
    # over 350 MB at a map node per key. One CPU, so the bound is not eaten
    # by concurrent per-tuple scratch.
    code = textwrap.dedent("""
        import resource, numpy as np, korvane
        rng = np.random.default_rng(4)
        x = rng.integers(0, 20000, size=(300000, 4)).astype(np.float64)
        y = np.sin(x[:, 0]) + np.cos(x[:, 1]) + rng.normal(size=len(x))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m = korvane.KorvaneModel(cat_features=[True] * 4, cat_fold_evidence=True, cfe_demote_raw=False,
                                 max_depth=3, num_bins=64)
        m.fit(x, y, 1)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, len(m.feature_split_counts()))
    """)
    growth_kb, width = map(int, subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code], check=True,
                                               capture_output=True, text=True).stdout.split())
    assert width > 4 + 10
    assert growth_kb < 400 * 1024
