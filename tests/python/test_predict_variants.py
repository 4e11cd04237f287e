"""The prediction variants: predict_truncated, predict_checkpoints,
predict_pruned, predict_with_tree_mask and leaf_indices."""
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvane
from model_files import LEAF, as_multiclass, load, saved, walk, with_trees

BINS = 16
N_TREES = 10
UNTRAINED = r"^Model not trained yet\. Call fit\(\) first\.$"


def make_data(n=400, task="regression", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    x[::7, 1] = np.nan
    y = 1.5 * x[:, 0] - np.nan_to_num(x[:, 1]) + 0.3 * rng.normal(size=n)
    if task == "binary":
        y = (y > 0).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.3 * y)).astype(np.float64)
    return x, y


def fitted(task="regression", rounds=N_TREES):
    x, y = make_data(task=task)
    m = korvane.KorvaneModel(num_bins=BINS, task=task, max_depth=3, learning_rate=0.3)
    m.fit(x, y, rounds)
    return m, x


@pytest.fixture(scope="module")
def regression():
    return fitted()


def start_margin(m, tmp_path):
    return saved(m, tmp_path, "start.json")["model"]["base_score"]


# ---- predict_truncated -------------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("k", [0, 1, 4, N_TREES, N_TREES + 15, 2**64 - 1])
def test_truncation_equals_the_model_of_its_first_trees(task, k, tmp_path):
    m, x = fitted(task)
    expected = with_trees(m, range(min(k, N_TREES)), tmp_path).predict(x)
    out = m.predict_truncated(x, k)
    assert isinstance(out, list) and all(type(v) is float for v in out)
    np.testing.assert_array_equal(out, expected)
    if k == 0:
        base = start_margin(m, tmp_path)
        np.testing.assert_array_equal(out, np.full(len(x), math.exp(base) if task == "poisson" else base))


def test_truncation_starts_from_init_score(regression):
    m, x = regression
    s = np.linspace(-1, 1, len(x))
    assert m.predict_truncated(x, 0, init_score=s) == list(s)
    np.testing.assert_array_equal(m.predict_truncated(x, N_TREES, s), m.predict(x, s))


# ---- predict_checkpoints ----------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "poisson"])
@pytest.mark.parametrize("checkpoints", [[0, 2, 99], [2, 0, 2, N_TREES, 99, N_TREES + 1], [N_TREES]])
def test_checkpoints_are_truncations_laid_out_checkpoint_major(task, checkpoints):
    m, x = fitted(task)
    x = x[:50]
    out = m.predict_checkpoints(x, checkpoints)
    assert len(out) == len(checkpoints) * len(x)
    for j, c in enumerate(checkpoints):
        # Past the last tree both variants give the whole model.
        assert out[j * len(x):(j + 1) * len(x)] == m.predict_truncated(x, c)
        if c >= N_TREES:
            np.testing.assert_array_equal(out[j * len(x):(j + 1) * len(x)], m.predict(x))


def test_checkpoints_start_from_init_score_and_apply_tree_weights(regression, tmp_path):
    m, x = regression
    s = np.linspace(-2, 2, len(x))
    m2 = with_trees(m, range(N_TREES), tmp_path)
    m2.set_tree_weights([0.5] * N_TREES)
    out = m2.predict_checkpoints(x, [0, N_TREES], init_score=s)
    assert out[:len(x)] == list(s)
    np.testing.assert_array_equal(out[len(x):], m2.predict(x, s))


def test_empty_checkpoints_return_before_x_and_training_state():
    untrained = korvane.KorvaneModel()
    assert untrained.predict_checkpoints("not an array", []) == []
    assert untrained.predict_checkpoints(None, (), init_score="ignored") == []


# ---- predict_pruned -----------------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_tau_zero_is_the_raw_margin_without_weights_or_exp(task, tmp_path):
    m, x = fitted(task)
    m.set_tree_weights([0.25] * N_TREES)
    plain = with_trees(m, range(N_TREES), tmp_path)
    plain.set_tree_weights([])
    margin = plain.predict(x)
    if task == "poisson":
        margin = np.log(margin)
    np.testing.assert_allclose(m.predict_pruned(x, 0.0), margin, rtol=1e-14, atol=1e-14)
    assert m.predict_pruned(x, -3) == m.predict_pruned(x, 0.0)


@pytest.mark.parametrize("tau", [0.5, 40.0, 1e6])
def test_tau_shrinks_each_node_toward_its_own_value(regression, tau, tmp_path):
    m, x = regression
    doc = saved(m, tmp_path)["model"]
    edges = doc["binned"]["bin_edges"]
    rows = x[:40]
    expected = [doc["base_score"] + sum(doc["learning_rate"] * walk(t, edges, r, tau) for t in doc["trees"])
                for r in rows]
    np.testing.assert_allclose(m.predict_pruned(rows, tau), expected, rtol=1e-12, atol=1e-12)
    assert m.predict_pruned(rows, tau) != m.predict_pruned(rows, 0.0)


# ---- predict_with_tree_mask ---------------------------------------------------


@pytest.mark.parametrize("mask, keep", [
    ([], range(N_TREES)),
    (b"\x01\x00" + b"\x01" * (N_TREES - 2), [0] + list(range(2, N_TREES))),
    (bytearray(b"\x00\x07\x00" + b"\x02" * (N_TREES - 3)), [1] + list(range(3, N_TREES))),
    ([0] * N_TREES, []),
    ([1, 0, 0, 0, 0, 0, 0, 0, 0, 255], [0, 9]),
    ((np.uint8(1), True, 0) + (1,) * (N_TREES - 3), [0, 1] + list(range(3, N_TREES))),
])
def test_mask_skips_the_trees_it_zeroes(regression, mask, keep, tmp_path):
    m, x = regression
    expected = with_trees(m, keep, tmp_path).predict(x)
    m.set_tree_weights([3.0] * N_TREES)  # ignored by the mask road
    try:
        np.testing.assert_allclose(m.predict_with_tree_mask(x, mask), expected, rtol=1e-14, atol=1e-14)
    finally:
        m.set_tree_weights([])


@pytest.mark.parametrize("mask", [[1], [0, 0], b"\x01" * (N_TREES - 1), [1] * (N_TREES + 1), bytes(3 * N_TREES)])
def test_a_mask_of_another_length_than_the_trees_is_refused(regression, mask):
    # Once, [1, 1] gave the whole model and [0, 0] skipped only two trees.
    m, x = regression
    with pytest.raises(ValueError, match=rf"^predict_with_tree_mask: mask length \({len(mask)}\) must equal "
                                         rf"number of trees \({N_TREES}\)$"):
        m.predict_with_tree_mask(x, mask)
    # An untrained model says so first, whatever the mask.
    with pytest.raises(RuntimeError, match=UNTRAINED):
        korvane.KorvaneModel().predict_with_tree_mask(x, mask)


def test_mask_gives_margins_for_poisson():
    m, x = fitted("poisson")
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), np.log(m.predict(x)), rtol=1e-14, atol=1e-14)


# ---- leaf_indices -------------------------------------------------------------


def test_leaf_ids_are_row_major_and_rebuild_the_prediction(regression, tmp_path):
    m, x = regression
    doc = saved(m, tmp_path)["model"]
    trees = doc["trees"]
    ids = m.leaf_indices(x)
    assert len(ids) == len(x) * N_TREES and all(type(i) is int for i in ids)
    grid = np.array(ids).reshape(len(x), N_TREES)
    for r in range(len(x)):
        for t, leaf in enumerate(grid[r]):
            assert trees[t]["split_features"][leaf] == LEAF
    margins = doc["base_score"] + doc["learning_rate"] * np.array(
        [sum(trees[t]["values"][leaf] for t, leaf in enumerate(row)) for row in grid])
    np.testing.assert_allclose(margins, m.predict(x), rtol=1e-12, atol=1e-12)
    # Row 1's ids follow row 0's.
    assert m.leaf_indices(x[:2]) == list(grid[0]) + list(grid[1])


def test_raw_rows_pass_a_split_on_the_last_edge_to_the_right(regression, tmp_path):
    # Training never splits on the last edge; a hand-made stump does. A raw
    # value above that edge goes right, while its bin, clamped to the last
    # one, goes left.
    m, _ = regression
    doc = saved(m, tmp_path)
    model = doc["model"]
    edges = model["binned"]["bin_edges"][0]
    stump = dict(model["trees"][0])
    stump.update(split_features=[0, LEAF, LEAF], split_bins=[len(edges) - 1, 0, 0], values=[0.0, 1.0, 2.0],
                 left_children=[1, 0, 0], right_children=[2, 0, 0], missing_goes_left=[True] * 3)
    for key in ("is_oblique_split", "is_cat_split", "oblique_thresholds", "node_h_sum", "node_count",
                "cat_pair_feat2", "cat_pair_cell_mask", "cat_pair_k_buckets"):
        stump[key] = [stump[key][0]] * 3
    for key in ("cat_left_masks", "cat_pair_bucket_map_a", "cat_pair_bucket_map_b"):
        stump[key] = [[]] * 3
    stump.update(oblique_features=[LEAF] * 6, oblique_weights=[0.0] * 6, cat_lookups=[None] * 3)
    model.update(trees=[stump], dart_tree_weights=[])
    one = load(doc, tmp_path)
    x = np.zeros((4, 3))
    x[:, 0] = [edges[-1], edges[-1] + 1.0, edges[0] - 1.0, np.nan]
    base, rate = model["base_score"], model["learning_rate"]
    assert one.leaf_indices(x) == [1, 2, 1, 1]
    np.testing.assert_array_equal(one.predict_with_tree_mask(x, b""), base + rate * np.array([1.0, 2.0, 1.0, 1.0]))
    np.testing.assert_array_equal(one.predict(x), base + rate * np.ones(4))


# ---- Arguments, errors and their order -----------------------------------------


X3 = np.zeros((4, 3))

ERRORS = [
    # (method, args, kwargs, exception, message); X3 has 4 rows.
    ("predict_truncated", (X3, -1), {}, OverflowError, "can't convert negative int to unsigned"),
    ("predict_truncated", (X3, 1.5), {}, TypeError, r"^argument 'n_trees': "),
    ("predict_truncated", ("x", "n"), {}, TypeError, r"^argument 'n_trees': "),
    ("predict_truncated", ([[0.0]], 1), {}, TypeError, r"^'list' object is not an instance of 'ndarray'$"),
    ("predict_truncated", (X3, 1, np.zeros((4, 1))), {}, ValueError,
     r"^predict_truncated: init_score must be a 1-D float64 numpy array$"),
    ("predict_truncated", (X3, 1, [0.0] * 4), {}, ValueError,
     r"^predict_truncated: init_score must be a 1-D float64 numpy array$"),
    ("predict_truncated", (X3, 1, np.zeros(5)), {}, ValueError,
     r"^predict_truncated: init_score length \(5\) must equal expected length \(4\)$"),
    ("predict_checkpoints", (X3, "12"), {}, TypeError, r"^argument 'checkpoints': a str cannot"),
    ("predict_checkpoints", (X3, 5), {}, TypeError, r"^argument 'checkpoints': "),
    ("predict_checkpoints", (X3, [1, -2]), {}, OverflowError, "can't convert negative int to unsigned"),
    ("predict_checkpoints", (X3, [1, "a"]), {}, TypeError, r"^argument 'checkpoints': "),
    ("predict_checkpoints", (X3, [1], np.zeros(4, dtype=np.float32)), {}, ValueError,
     r"^predict_checkpoints: init_score must be a 1-D float64 numpy array$"),
    ("predict_checkpoints", (X3, [1], np.zeros(3)), {}, ValueError,
     r"^predict_checkpoints: init_score length \(3\) must equal expected length \(4\)$"),
    ("predict_checkpoints", (X3, [1], np.zeros(5)), {}, ValueError,
     r"^predict_checkpoints: init_score length \(5\) must equal expected length \(4\)$"),
    ("predict_pruned", (X3, "wide"), {}, TypeError, r"^argument 'tau': "),
    ("predict_pruned", (X3, None), {}, TypeError, r"^argument 'tau': "),
    ("predict_with_tree_mask", (X3, "1"), {}, TypeError, r"^argument 'mask': a str cannot"),
    ("predict_with_tree_mask", (X3, 1), {}, TypeError, r"^argument 'mask': "),
    ("predict_with_tree_mask", (X3, [1, 300]), {}, OverflowError,
     r"^out of range integral type conversion attempted$"),
    ("predict_with_tree_mask", (X3, [1, -1]), {}, OverflowError,
     r"^out of range integral type conversion attempted$"),
    ("predict_with_tree_mask", (X3, [1.0]), {}, TypeError, r"^argument 'mask': "),
    ("leaf_indices", (X3.astype(np.float32),), {}, TypeError, r"object is not an instance of 'ndarray'$"),
    ("leaf_indices", (X3,), {"mask": b""}, TypeError,
     r"^KorvaneModel\.leaf_indices\(\) got an unexpected keyword argument 'mask'$"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, message", ERRORS)
def test_argument_errors_come_before_the_trained_check(method, args, kwargs, exc, message):
    untrained = korvane.KorvaneModel()
    with pytest.raises(exc, match=message):
        getattr(untrained, method)(*args, **kwargs)


VALID_CALLS = [
    ("predict_truncated", (X3, 3, np.zeros(4))),
    ("predict_checkpoints", (X3, [0, 3], np.zeros(4))),
    ("predict_pruned", (X3, 1.0)),
    ("predict_with_tree_mask", (X3, b"\x01" * N_TREES)),
    ("leaf_indices", (X3,)),
]


@pytest.mark.parametrize("method, args", VALID_CALLS)
def test_untrained_model_is_refused_after_the_arguments(method, args):
    with pytest.raises(RuntimeError, match=UNTRAINED):
        getattr(korvane.KorvaneModel(), method)(*args)


@pytest.mark.parametrize("method, args", VALID_CALLS)
@pytest.mark.parametrize("width", [0, 2, 4])
def test_rows_of_another_width_are_refused(regression, method, args, width):
    m, _ = regression
    x = np.zeros((4, width))
    with pytest.raises(ValueError, match=f"^{method}: x has {width} columns, the model was trained on 3$"):
        getattr(m, method)(x, *args[1:])


@pytest.mark.parametrize("method, args", VALID_CALLS)
def test_zero_rows_give_an_empty_list(regression, method, args):
    m, _ = regression
    extra = [np.zeros(0) if isinstance(a, np.ndarray) else a for a in args[1:]]
    assert getattr(m, method)(np.zeros((0, 3)), *extra) == []


# ---- Multiclass models from a file ------------------------------------------------


@pytest.fixture(scope="module")
def multiclass(tmp_path_factory):
    m, x = fitted(rounds=6)
    mc = as_multiclass(m, tmp_path_factory.mktemp("mc"), 3, [0.1, -0.2, 0.3])
    return mc, x[:25]


def test_multiclass_variants_give_one_margin_per_class(multiclass, tmp_path):
    m, x = multiclass
    n, k, t = len(x), 3, m.n_trees()
    doc = saved(m, tmp_path)["model"]
    ids = np.array(m.leaf_indices(x)).reshape(n, t)
    # Tree t adds to class t % 3 (one tree per class per round).
    margins = np.tile(doc["class_base_scores"], (n, 1))
    for r in range(n):
        for i in range(t):
            margins[r, i % k] += doc["learning_rate"] * doc["trees"][i]["values"][ids[r, i]]
    full = m.predict(x)
    assert full.shape == (n * k,)
    np.testing.assert_allclose(full, margins.ravel(), rtol=1e-12, atol=1e-12)
    for out in (m.predict_truncated(x, t), m.predict_pruned(x, 0.0), m.predict_with_tree_mask(x, b"")):
        assert len(out) == n * k
        np.testing.assert_allclose(out, full, rtol=1e-12, atol=1e-12)
    # The first round only; a mask keeping the same trees agrees.
    first = np.tile(doc["class_base_scores"], (n, 1))
    for r in range(n):
        for i in range(k):
            first[r, i] += doc["learning_rate"] * doc["trees"][i]["values"][ids[r, i]]
    np.testing.assert_allclose(m.predict_truncated(x, k), first.ravel(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, [1] * k + [0] * (t - k)), first.ravel(),
                               rtol=1e-12, atol=1e-12)
    s = np.arange(n * k, dtype=np.float64)
    assert m.predict_truncated(x, 0, s) == list(s)
    with pytest.raises(ValueError, match=rf"^predict_truncated: init_score length \({n}\) must equal "
                                         rf"expected length \({n * k}\)$"):
        m.predict_truncated(x, 0, np.zeros(n))


def test_checkpoints_refuse_multiclass_before_x_and_the_empty_shortcut(multiclass):
    m, x = multiclass
    for args in ((x, [1]), ("not an array", []), (None, ())):
        with pytest.raises(ValueError, match=r"^predict_checkpoints: multiclass not supported "
                                             r"\(use predict_truncated\)$"):
            m.predict_checkpoints(*args)
    # The conversion of checkpoints still comes first.
    with pytest.raises(TypeError, match=r"^argument 'checkpoints': "):
        m.predict_checkpoints(x, "1")


def test_impossible_result_sizes_are_memory_errors(regression, tmp_path):
    m, _ = regression
    huge = as_multiclass(m, tmp_path, 2**62, [])
    x = np.zeros((8, 3))
    for call in (lambda: huge.predict_pruned(x, 0.0), lambda: huge.predict_with_tree_mask(x, b""),
                 lambda: huge.predict_truncated(x, 1), lambda: huge.predict(x)):
        with pytest.raises(MemoryError):
            call()


# ---- Threads --------------------------------------------------------------------

SCRIPT = """
import sys
import numpy as np
import korvane
rng = np.random.default_rng(5)
x = rng.normal(size=(20000, 6)); y = x[:, 0] - x[:, 1] + rng.normal(size=20000)
m = korvane.KorvaneModel(num_bins=64, max_depth=5, seed=2)
m.fit(x, y, 12)
out = (m.predict_checkpoints(x, [3, 12]) + m.predict_truncated(x, 7) + m.predict_pruned(x, 2.0)
       + m.predict_with_tree_mask(x, [1, 0] * 6))
sys.stdout.write(np.array(out).tobytes().hex() + ":" + repr(m.leaf_indices(x)))
"""


def test_one_cpu_and_all_cpus_give_identical_results():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    run = lambda prefix: subprocess.run(prefix + [sys.executable, "-c", SCRIPT], capture_output=True,
                                        check=True).stdout
    pinned = run(["taskset", "-c", "0"])
    assert len(pinned) > 20000 * 5 * 16
    assert pinned == run([])


def test_variants_share_the_model_and_setters_wait_for_none():
    m, _ = fitted()
    x = make_data(n=60000, seed=3)[0]
    expected = m.predict_checkpoints(x, [N_TREES])
    results, errors, stop = [], [], threading.Event()

    def predict_loop():
        try:
            while not stop.is_set():
                results.append(m.predict_checkpoints(x, [N_TREES]))
        except Exception as e:  # noqa: BLE001 - any failure fails the test
            errors.append(e)

    threads = [threading.Thread(target=predict_loop) for _ in range(2)]
    for t in threads:
        t.start()
    refused = 0
    try:
        for _ in range(20000):
            try:
                m.set_tree_weights([])  # no change when it gets through
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused += 1
                break
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == [] and refused == 1 and results
    assert all(r == expected for r in results)
