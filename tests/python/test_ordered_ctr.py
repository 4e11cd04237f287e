"""Ordered target statistics: switched on through a model file, their
stored maps, prediction rows widened with the same columns, and the model
file."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from model_files import load, saved

MASK = (1 << 64) - 1


def category_key(v):
    if math.isnan(v) or v == -math.inf:
        return -(1 << 63)
    if v == math.inf:
        return (1 << 63) - 1
    return int(v)


def pair_key(a, b):
    h = ((a * 0x9E3779B185EBCA87) & MASK) ^ ((b * 0xC2B2AE3D27D4EB4F) & MASK)
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    return h - (1 << 64) if h >> 63 else h


def hidden_level_data(n, seed=0, task="regression"):
    """Column 0: 60 levels with their own effects; column 1: 4 levels;
    column 2 numeric."""
    rng = np.random.default_rng(seed)
    effect = 1.5 * np.random.default_rng(99).normal(size=60)
    level = rng.integers(0, 60, size=n)
    small = rng.integers(0, 4, size=n)
    x = np.column_stack([level, small, rng.normal(size=n)]).astype(np.float64)
    signal = effect[level] + 0.4 * small + 0.5 * x[:, 2]
    noisy = signal + 0.5 * rng.normal(size=n)
    if task == "binary":
        return x, (noisy > 0).astype(np.float64)
    return x, noisy


def from_file(tmp_path, task="regression", on=True, n_cat=2, **fields):
    """A model whose file says ordered_ctr; max_cat_bins=2 hides all but two
    levels of column 0 from native splits."""
    cat = [True] * n_cat + [False] * (3 - n_cat)
    base = korvane.KorvaneModel(task=task, cat_features=cat, max_cat_bins=2, num_bins=32, max_depth=4,
                                learning_rate=0.1)
    x, y = hidden_level_data(50, seed=7, task=task)
    if task == "multiclass":
        y = (x[:, 1] % 3).astype(np.float64)
    base.fit(x, y, 1)
    doc = saved(base, tmp_path, "base.json")
    doc["model"]["ordered_ctr"] = on
    doc["model"].update(fields)
    return load(doc, tmp_path, "switched.json")


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("ctr")
    x, y = hidden_level_data(3000)
    m = from_file(tmp)
    m.fit(x, y, 60)
    return m, x, y, saved(m, tmp, "fitted.json")["model"]


def test_hidden_levels_lower_the_test_loss(tmp_path):
    x, y = hidden_level_data(3000)
    tx, ty = hidden_level_data(2000, seed=1)
    plain, ctr = from_file(tmp_path, on=False), from_file(tmp_path)
    plain.fit(x, y, 60)
    ctr.fit(x, y, 60)
    mse = [np.mean((m.predict(tx) - ty) ** 2) for m in (plain, ctr)]
    assert mse[1] < 0.6 * mse[0], mse


def test_stored_state_equals_a_recomputation(fitted):
    _, x, y, doc = fitted
    s = doc["ordered_ctr_smooth"]
    total = -0.0
    for v in y:
        total += float(v)
    prior = total / len(y)
    assert doc["ordered_ctr_prior"] == prior

    def stats(keys):
        out = {}
        for k, t in zip(keys, y):
            c, acc = out.get(k, (0, 0.0))
            out[k] = (c + 1, acc + float(t))
        return out

    def single_score(st):
        score = 0.0
        for k in sorted(st):
            c, acc = st[k]
            if c >= 2:
                d = (s * prior + acc) / (s + c) - prior
                score += d * (d * c)
        return score

    keys = [[category_key(v) for v in x[:, f]] for f in range(2)]
    scores = [single_score(stats(k)) for k in keys]
    assert doc["ordered_ctr_features"] == sorted(range(2), key=lambda f: -scores[f])
    assert doc["ordered_ctr_priors"] == [prior, prior]
    for entry, f in enumerate(doc["ordered_ctr_features"]):
        st = stats(keys[f])
        assert doc["ordered_ctr_maps"][entry] == {str(k): (prior * s + acc) / (s + c) for k, (c, acc) in st.items()}
        assert doc["ordered_ctr_count_maps"][entry] == {str(k): math.log1p(c) for k, (c, _) in st.items()}
    a, b = doc["ordered_ctr_features"]
    assert doc["ordered_ctr_pair_features"] == [[a, b]]
    st = stats([pair_key(ka, kb) for ka, kb in zip(keys[a], keys[b])])
    assert doc["ordered_ctr_pair_maps"][0] == {str(k): (prior * s + acc) / (s + c) for k, (c, acc) in st.items()}
    assert doc["ordered_ctr_triple_features"] == []  # regression: no triples
    # The widened width: 3 raw, 2 x 2 single columns, 3 pair columns.
    assert doc["n_features"] == 3 + 4 + 3


def test_prediction_widens_rows_and_save_load_keeps_the_model(fitted, tmp_path):
    m, x, _, _ = fitted
    tx, _ = hidden_level_data(500, seed=2)
    tx[::7, 0] = np.nan
    tx[::11, 1] = 1e6  # a level never seen in training
    path = tmp_path / "again.json"
    m.save_model(str(path))
    back = korvane.KorvaneModel.load_model(str(path))
    n = m.n_trees()
    for method, args in [("predict", ()), ("predict_truncated", (n // 2,)), ("leaf_indices", ())]:
        first = np.asarray(getattr(m, method)(tx, *args))
        assert np.all(np.isfinite(first))
        assert np.array_equal(first, np.asarray(getattr(back, method)(tx, *args))), method
    with pytest.raises(ValueError, match=r"^predict: x has 2 columns, the model was trained on 3$"):
        m.predict(tx[:, :2].copy())


def test_more_passes_change_the_model_but_not_the_maps(tmp_path):
    x, y = hidden_level_data(2000)
    one, three = from_file(tmp_path), from_file(tmp_path, ordered_ctr_permutations=3)
    one.fit(x, y, 20)
    three.fit(x, y, 20)
    a, b = saved(one, tmp_path, "one.json")["model"], saved(three, tmp_path, "three.json")["model"]
    for field in ("ordered_ctr_maps", "ordered_ctr_count_maps", "ordered_ctr_pair_maps", "ordered_ctr_features"):
        assert a[field] == b[field], field
    assert not np.array_equal(one.predict(x), three.predict(x))


def test_refit_with_the_switch_off_clears_every_list(fitted, tmp_path):
    m, x, y, _ = fitted
    doc = saved(m, tmp_path)
    doc["model"]["ordered_ctr"] = False
    off = load(doc, tmp_path)
    off.fit(x, y, 5)
    after = saved(off, tmp_path, "off.json")["model"]
    for field in ("ordered_ctr_features", "ordered_ctr_priors", "ordered_ctr_maps", "ordered_ctr_count_maps",
                  "ordered_ctr_pair_features", "ordered_ctr_pair_maps", "ordered_ctr_pair_count_maps",
                  "ordered_ctr_triple_features", "ordered_ctr_triple_maps", "ordered_ctr_triple_count_maps"):
        assert after[field] == [], field
    assert after["ordered_ctr_prior"] == 0.0
    assert after["n_features"] == 3


def test_binary_fits_keep_triples_and_evaluation_rows_are_widened(tmp_path):
    x, y = hidden_level_data(3000, task="binary")
    m = from_file(tmp_path, task="binary", n_cat=3)
    x[:, 2] = (x[:, 2] > 0).astype(np.float64)  # a third categorical column of two levels
    ex, ey = x[:500].copy(), y[:500].copy()
    m.fit(x, y, 30, eval_x=ex, eval_y=ey)
    doc = saved(m, tmp_path, "binary.json")["model"]
    assert len(doc["ordered_ctr_features"]) == 3
    assert len(doc["ordered_ctr_triple_features"]) >= 1
    p = m.predict(x[:100])
    assert np.all(np.isfinite(p))


def test_multiclass_fits_encode_every_class(tmp_path):
    rng = np.random.default_rng(4)
    n = 1500
    level = rng.integers(0, 30, n)
    x = np.column_stack([level, rng.integers(0, 3, n), rng.normal(size=n)]).astype(np.float64)
    y = ((level % 3 + (rng.random(n) < 0.2)) % 3).astype(np.float64)
    m = from_file(tmp_path, task="multiclass", max_cat_bins=2)
    m.fit(x, y, 10)
    doc = saved(m, tmp_path, "mc.json")["model"]
    assert doc["ordered_ctr_prior"] == 1 / 3
    kept = doc["ordered_ctr_features"]
    assert len(kept) % 3 == 0 and kept[:3] == [0, 0, 0]
    assert doc["ordered_ctr_pair_features"] == []
    counts = np.bincount(y.astype(int), minlength=3) / n
    assert np.allclose(doc["ordered_ctr_priors"][:3], counts, rtol=0, atol=1e-12)
    assert doc["n_features"] == 3 + 2 * len(kept)
    path = tmp_path / "mc_again.json"
    m.save_model(str(path))
    back = korvane.KorvaneModel.load_model(str(path))
    assert np.array_equal(m.predict(x), back.predict(x))


def test_fit_binned_refuses_the_switch(tmp_path):
    x, y = hidden_level_data(200)
    m = from_file(tmp_path, num_bins=16, max_cat_bins=0)
    ds = korvane.KorvaneDataset(x, y, num_bins=16, cat_features=[True, True, False])
    with pytest.raises(ValueError, match=r"^fit_binned cannot reuse cached bins when auto_interactions, "
                                         r"auto_cat_interactions, ordered_ctr, or jit_ltso_enabled are active; "
                                         r"use normal fit\(\) for those configs$"):
        m.fit_binned(ds, 2)


@pytest.mark.parametrize("tamper, reason", [
    (lambda d: d["ordered_ctr_maps"].pop(), "ordered_ctr_maps has 1 entries but ordered_ctr_features has 2"),
    (lambda d: d["ordered_ctr_pair_count_maps"].append({}),
     "ordered_ctr_pair_count_maps has 2 entries but ordered_ctr_pair_features has 1"),
    (lambda d: d["ordered_ctr_priors"].append(0.5), "ordered_ctr_priors has 3 entries but ordered_ctr_features has 2"),
])
def test_files_whose_lists_do_not_line_up_are_refused(fitted, tmp_path, tamper, reason):
    m, _, _, _ = fitted
    doc = saved(m, tmp_path)
    tamper(doc["model"])
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=r"^deserialize model '.*': " + reason + "$"):
        korvane.KorvaneModel.load_model(str(path))


def test_one_cpu_and_all_give_identical_models(tmp_path):
    x, y = hidden_level_data(1500, task="binary")
    x[:, 2] = (x[:, 2] > 0).astype(np.float64)
    start = from_file(tmp_path, task="binary", n_cat=3)
    start_path = str(tmp_path / "start.json")
    start.save_model(start_path)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "y.npy", y)
    code = textwrap.dedent("""
        import sys, numpy as np, korvane
        m = korvane.KorvaneModel.load_model(sys.argv[1])
        x, y = np.load(sys.argv[2]), np.load(sys.argv[3])
        m.fit(x, y, 15)
        m.save_model(sys.argv[4])
        np.save(sys.argv[5], m.predict(x))
    """)
    outputs = []
    for cpus in (["taskset", "-c", "0"], []):
        model_path, pred_path = tmp_path / f"m{len(cpus)}.json", tmp_path / f"p{len(cpus)}.npy"
        subprocess.run(cpus + [sys.executable, "-c", code, start_path, str(tmp_path / "x.npy"),
                               str(tmp_path / "y.npy"), str(model_path), str(pred_path)],
                       check=True, env=dict(os.environ))
        outputs.append((model_path.read_bytes(), np.load(pred_path).tobytes()))
    assert outputs[0] == outputs[1]
    assert json.loads(outputs[0][0])["model"]["ordered_ctr_pair_features"]
