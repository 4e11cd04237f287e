"""KorvaneModel.predict on models trained with fit_binned."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

BINS = 16


def make_data(n=600, n_features=5, seed=0, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    y = 1.5 * x[:, 0] - x[:, 1] + 0.3 * rng.normal(size=n)
    if task == "binary":
        y = (y > 0).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.3 * y)).astype(np.float64)
    return x, y


def fitted(task="regression", rounds=5, n=600, **kw):
    x, y = make_data(n=n, task=task)
    m = korvane.KorvaneModel(num_bins=BINS, task=task, **kw)
    m.fit_binned(korvane.KorvaneDataset(x, y, eval_x=x, eval_y=y, num_bins=BINS), rounds)
    return m, x, y


@pytest.mark.parametrize(
    "task, kw, y, expected",
    [
        ("regression", {}, [1.0, 2.0, 6.0], 3.0),
        ("poisson", {}, [0.0, 0.0, 0.0, 0.0], 1e-6),  # exp(ln 1e-6)
        ("poisson", {}, [1.0, 3.0, 2.0, 2.0], 2.0),
        ("binary", {}, [1.0] + [0.0] * 3, math.log(0.25 / 0.75)),
        ("binary", {"class_weights": [2.0, 1.0]}, [1.0] * 30 + [0.0] * 70,
         math.log((30 / 170) / (1 - 30 / 170))),
        # A class weighted 0 is honoured: the start is the other class's alone.
        ("binary", {"class_weights": [2.0, 0.0]}, [1.0] * 30 + [0.0] * 70, math.log(1e-6 / 0.999999)),
        ("rank", {"base_score": 0.25}, [1.0, 0.0, 1.0], 0.25),
    ],
)
def test_zero_rounds_predict_the_base_score(task, kw, y, expected):
    y = np.array(y)
    x = np.arange(len(y), dtype=np.float64).reshape(-1, 1)
    m = korvane.KorvaneModel(num_bins=BINS, task=task, **kw)
    m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 0)
    assert m.n_trees() == 0
    np.testing.assert_allclose(m.predict(x), np.full(len(y), expected), rtol=1e-12)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
def test_predictions_reproduce_the_recorded_loss(task):
    # The last evaluation loss was computed from the training-time scores of
    # the evaluation rows; predict must give the same margins.
    m, x, y = fitted(task=task, rounds=8, learning_rate=0.3, max_depth=4)
    pred = m.predict(x)
    if task == "poisson":
        assert np.all(pred > 0)
        mu = np.maximum(pred, 1e-15)
        terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu) - (y - mu), mu)
        loss = 2 * np.mean(terms)
    elif task in ("binary", "rank"):
        p = np.clip(1 / (1 + np.exp(-pred)), 1e-15, 1 - 1e-15)
        loss = np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p)))
    else:
        loss = np.mean((pred - y) ** 2)
    assert loss == pytest.approx(m.val_loss_history()[-1], rel=1e-9)


def test_init_score_replaces_the_base_score():
    m, x, y = fitted()
    a = m.predict(x, init_score=np.full(len(x), 1.0))
    b = m.predict(x, init_score=np.zeros(len(x)))
    np.testing.assert_allclose(a - 1.0, b, rtol=0, atol=1e-12)
    # Without init_score the rows start from the base score, the mean of y.
    np.testing.assert_allclose(m.predict(x) - b, np.full(len(x), y.mean()), rtol=0, atol=1e-12)


def test_predict_checks_its_inputs():
    x, y = make_data(n=300)
    m = korvane.KorvaneModel(num_bins=BINS)
    # The argument checks come before the trained check.
    with pytest.raises(ValueError, match=r"^predict: init_score length \(2\) must equal expected length \(300\)$"):
        m.predict(x, init_score=np.zeros(2))
    with pytest.raises(ValueError, match=r"^predict: init_score must be a 1-D float64 numpy array$"):
        m.predict(x, init_score=np.zeros((300, 1)))
    # A wrong dtype and a wrong number of dimensions give the one text.
    for bad in (x.astype(np.float32), x[0], x[None]):
        with pytest.raises(TypeError, match="^'ndarray' object is not an instance of 'ndarray'$"):
            m.predict(bad)
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) first\.$"):
        m.predict(x)
    m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 3)
    # A row of another width than the training rows is refused before any
    # row is read.
    for width in (4, 6, 0):
        with pytest.raises(ValueError, match=f"^predict: x has {width} columns, the model was trained on 5$"):
            m.predict(np.zeros((3, width)))
    assert m.predict(np.zeros((0, 5))).shape == (0,)
    out = m.predict(x)
    assert out.dtype == np.float64 and out.shape == (300,)


def test_missing_values_are_predicted():
    m, x, _ = fitted()
    x2 = x.copy()
    x2[::3, 0] = np.nan
    assert np.all(np.isfinite(m.predict(x2)))


SCRIPT = """
import sys
import numpy as np
import korvane
rng = np.random.default_rng(11)
x = rng.normal(size=(30000, 6)); y = (x[:, 0] - x[:, 1] + rng.normal(size=30000) > 0) * 1.0
ds = korvane.KorvaneDataset(x, y, num_bins=256)
m = korvane.KorvaneModel(num_bins=256, task="binary", learning_rate=0.3, max_depth=5, seed=4)
m.fit_binned(ds, 20)
sys.stdout.write(m.predict(x).tobytes().hex())
"""


def test_one_cpu_and_all_cpus_give_identical_predictions():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    run = lambda prefix: subprocess.run(prefix + [sys.executable, "-c", SCRIPT], capture_output=True,
                                        check=True).stdout
    pinned = run(["taskset", "-c", "0"])
    free = run([])
    assert len(pinned) == 30000 * 16
    assert pinned == free


def test_max_delta_step_clamps_every_leaf():
    m, x, _ = fitted(rounds=1, learning_rate=0.5, max_delta_step=0.01)
    out = m.predict(x, init_score=np.zeros(len(x)))
    assert np.max(np.abs(out)) <= 0.5 * 0.01 + 1e-15
    assert np.max(np.abs(out)) > 0.0


def test_memory_layouts_of_x_give_identical_fits_and_predictions(tmp_path):
    # A C-contiguous float64 array is read in place, every other layout is
    # copied first: the two roads must agree bit for bit.
    x, y = make_data(n=500, n_features=6, seed=4)
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    layouts = {"c": np.ascontiguousarray(x), "fortran": np.asfortranarray(x), "strided": wide[:, ::2]}
    files = {}
    for name, xs in layouts.items():
        m = korvane.KorvaneModel(num_bins=BINS, max_depth=3)
        m.fit(xs, y, 8)
        files[name] = tmp_path / f"{name}.model"
        m.save_model(str(files[name]))
        preds = [m.predict(v) for v in layouts.values()]
        for p in preds[1:]:
            np.testing.assert_array_equal(p, preds[0])
    contents = {name: f.read_bytes() for name, f in files.items()}
    assert contents["fortran"] == contents["c"] and contents["strided"] == contents["c"]


def test_input_read_in_place_is_released_and_left_unchanged():
    m, x, _ = fitted(rounds=3)
    xs = np.ascontiguousarray(x.copy())
    before = m.predict(xs)
    # The reference the call takes on the array is given back (a leak would
    # keep a resize refused forever), and the values are untouched.
    assert sys.getrefcount(xs) == 2
    xs_fit = xs.copy()
    korvane.KorvaneModel(num_bins=BINS, max_depth=2).fit(xs_fit, np.arange(len(xs_fit), dtype=float), 2)
    assert sys.getrefcount(xs_fit) == 2
    np.testing.assert_array_equal(m.predict(xs), before)
    np.testing.assert_array_equal(xs, x)
