"""KorvaneModel.fit: the argument contract and its texts, the refused
settings, agreement with fit_binned, starting scores and weights, refits,
and the interpreter lock and borrow rules while training."""
import re
import threading
import time

import numpy as np
import pytest

import korvane

# Few bins keep these small data sets below the shape at which the
# automatic split audit would switch on.
BINS = 16


def make_data(task="regression", n=600, n_features=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2])
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=n)
    else:
        y = (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    return x, y


def model(**kw):
    kw.setdefault("num_bins", BINS)
    kw.setdefault("max_depth", 3)
    return korvane.KorvaneModel(**kw)


def n_features_of(m):
    # feature_split_counts has one entry per stored feature.
    return len(m.feature_split_counts())


X, Y = make_data(n=50, n_features=3)
Z3 = np.zeros(3)


def not_ndarray(name):
    return "^" + re.escape(f"'{name}' object is not an instance of 'ndarray'") + "$"


# (arguments changed from a valid call, exception, text pattern)
BAD_CALLS = [
    ({"n_rounds": "3"}, TypeError, r"^argument 'n_rounds': "),
    ({"n_rounds": -1}, OverflowError, None),
    ({"x": X.astype(np.float32)}, TypeError, not_ndarray("ndarray")),
    ({"x": X.astype(">f8")}, TypeError, not_ndarray("ndarray")),  # non-native byte order
    ({"x": X[:, 0]}, TypeError, not_ndarray("ndarray")),  # 1-D
    ({"x": X.tolist()}, TypeError, not_ndarray("list")),
    ({"x": None}, TypeError, "^" + re.escape("'None' is not an instance of 'ndarray'") + "$"),
    ({"y": Y.reshape(-1, 1)}, TypeError, not_ndarray("ndarray")),
    ({"y": Y.astype(np.float32)}, TypeError, not_ndarray("ndarray")),
    ({"y": Y.astype(">f8")}, TypeError, not_ndarray("ndarray")),
    ({"y": Y[:49]}, ValueError, r"^y length \(49\) must equal X rows \(50\)$"),
    ({"init_score": np.zeros((50, 1))}, ValueError, r"^init_score must be a 1-D float64 numpy array$"),
    ({"init_score": np.zeros(50, np.float32)}, ValueError, r"^init_score must be a 1-D float64 numpy array$"),
    ({"init_score": [0.0] * 50}, ValueError, r"^init_score must be a 1-D float64 numpy array$"),
    ({"init_score": np.zeros(49)}, ValueError, r"^init_score length \(49\) must equal expected length \(50\)$"),
    ({"sample_weight": np.ones((50, 1))}, ValueError, r"^sample_weight must be a 1-D float64 numpy array$"),
    ({"sample_weight": np.ones(3)}, ValueError, r"^sample_weight length \(3\) must equal n_rows \(50\)$"),
    ({"eval_init_score": np.zeros(50)}, ValueError, r"^eval_init_score requires eval_x/eval_y$"),
    ({"eval_x": X, "eval_init_score": np.zeros(50)}, ValueError, r"^eval_init_score requires eval_x/eval_y$"),
    ({"eval_x": X, "eval_y": Y, "eval_init_score": np.zeros((50, 1))}, ValueError,
     r"^eval_init_score must be a 1-D float64 numpy array$"),
    ({"eval_x": X, "eval_y": Y, "eval_init_score": np.zeros(51)}, ValueError,
     r"^eval_init_score length \(51\) must equal expected length \(50\)$"),
    ({"eval_x": X.astype(np.float32), "eval_y": Y}, TypeError, not_ndarray("ndarray")),
    ({"eval_x": X, "eval_y": Y.astype(">f8")}, TypeError, not_ndarray("ndarray")),
    ({"eval_x": X[:, :2], "eval_y": Y}, ValueError, r"^eval_x width \(2\) must equal X width \(3\)$"),
    ({"eval_x": X, "eval_y": Y[:10]}, ValueError, r"^eval_y length \(10\) must equal eval_x rows \(50\)$"),
]


@pytest.mark.parametrize("changes,exc,pattern", BAD_CALLS)
def test_bad_arguments_are_refused_with_their_texts(changes, exc, pattern):
    args = {"x": X, "y": Y, "n_rounds": 3, **changes}
    m = model()
    with pytest.raises(exc, match=pattern):
        m.fit(**args)
    assert m.n_trees() == 0


def test_argument_binding():
    m = model()
    with pytest.raises(TypeError):
        m.fit(X, Y)  # n_rounds missing
    with pytest.raises(TypeError):
        m.fit(X, Y, 3, bogus=1)
    assert korvane.KorvaneModel.fit.__text_signature__ == (
        "($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
        "eval_init_score=None, sample_weight=None)")
    # Positional and keyword forms, and None for every optional argument.
    m.fit(X, Y, 2, None, None, None, None, None)
    assert m.n_trees() == 2


def test_a_lone_evaluation_half_is_ignored_unchecked():
    for lone in ({"eval_x": "not an array"}, {"eval_y": 42}):
        m = model()
        m.fit(X, Y, 4, **lone)
        assert m.n_trees() == 4
        assert m.val_loss_history() == []


def test_n_features_is_stored_before_the_later_checks():
    m = model()
    m.fit(X, Y, 2)
    trained = m.predict(X)
    wide = np.zeros((50, 5))
    with pytest.raises(ValueError, match="init_score length"):
        m.fit(wide, Y, 2, init_score=np.zeros(3))
    assert n_features_of(m) == 5
    # Nothing else of the trained model changed.
    assert m.n_trees() == 2
    np.testing.assert_array_equal(m.predict(X), trained)


def test_no_rows_is_refused():
    m = model()
    with pytest.raises(ValueError, match="^X has no rows to train on$"):
        m.fit(np.zeros((0, 3)), np.zeros(0), 3)
    assert m.n_trees() == 0
    # No columns is fine: every round grows a single leaf.
    m.fit(np.zeros((5, 0)), np.arange(5.0), 2)
    np.testing.assert_allclose(m.predict(np.zeros((2, 0))), 2.0)


def test_shape_past_32_bit_ids_is_refused():
    # A zero-stride view claims 2^32 rows without the memory.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**32, 1), strides=(0, 8))
    with pytest.raises(ValueError, match=r"^X shape \(4294967296, 1\) exceeds the 32-bit row and feature limit"):
        model().fit(huge, np.zeros(1), 1)


def test_vertical_init_with_starting_scores_trains():
    m = model(vertical_init=True)
    m.fit(X, Y, 3, init_score=np.zeros(50))
    assert m.n_trees() == 3


# ---- Training ---------------------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_fit_equals_fit_binned_on_the_same_arrays(task):
    x, y = make_data(task, n=800)
    ex, ey = make_data(task, n=300, seed=1)
    settings = dict(task=task, learning_rate=0.2, lambda_reg=2.0, early_stopping_rounds=5,
                    cat_features=[False, False, False, True])
    x[:, 3] = np.floor(np.abs(x[:, 3]) * 3)  # a categorical column
    ex[:, 3] = np.floor(np.abs(ex[:, 3]) * 3)
    x[::7, 1] = np.nan  # missing values
    raw = model(**settings)
    raw.fit(x, y, 25, eval_x=ex, eval_y=ey)
    binned = model(**settings)
    binned.fit_binned(korvane.KorvaneDataset(x, y, cat_features=settings["cat_features"], num_bins=BINS,
                                             eval_x=ex, eval_y=ey), 25)
    assert raw.n_trees() == binned.n_trees() > 0
    assert raw.tree_info() == binned.tree_info()
    assert raw.val_loss_history() == binned.val_loss_history()
    assert raw.best_tree_count() == binned.best_tree_count()
    np.testing.assert_array_equal(raw.predict(ex), binned.predict(ex))
    assert n_features_of(raw) == 4


def test_predict_equals_the_training_scores():
    # Evaluating on the training rows exposes the scores the rounds kept;
    # predict walks the raw rows and must land on the same margins.
    for task in ("regression", "binary"):
        x, y = make_data(task, n=500)
        m = model(task=task, learning_rate=0.3)
        m.fit(x, y, 12, eval_x=x, eval_y=y)
        pred = m.predict(x)
        if task == "regression":
            loss = np.mean((pred - y) ** 2)
        else:
            p = np.clip(1 / (1 + np.exp(-pred)), 1e-15, 1 - 1e-15)
            loss = np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p)))
        assert m.val_loss_history()[-1] == pytest.approx(loss, rel=1e-12)


def test_init_score_is_the_starting_margin():
    x, y = make_data(n=400)
    # Starting at the targets leaves nothing to learn: every tree is flat 0.
    m = model()
    m.fit(x, y, 5, init_score=y.copy())
    start = m.predict(x, init_score=np.zeros(400))
    np.testing.assert_allclose(start, 0.0, atol=1e-12)
    # An offset start is learnt around: trees fit y - offset.
    offset = np.full(400, 10.0)
    shifted = model(learning_rate=1.0, lambda_reg=0.0)
    shifted.fit(x, y, 1, init_score=offset)
    plain = model(learning_rate=1.0, lambda_reg=0.0)
    plain.fit(x, y, 1)
    # One round from a constant start: the same splits, leaves moved by the
    # difference between the starts (base score = mean(y) vs 10).
    delta = shifted.predict(x, init_score=offset) - plain.predict(x)
    np.testing.assert_allclose(delta, 0.0, atol=1e-9)


def test_sample_weight_decides_which_rows_count():
    x, y = make_data(n=600)
    corrupt = np.arange(600) % 3 == 0
    y_bad = np.where(corrupt, 1000.0, y)
    w = np.where(corrupt, 0.0, 1.0)
    weighted = model(learning_rate=0.5)
    weighted.fit(x, y_bad, 20, sample_weight=w)
    pred = weighted.predict(x)
    assert np.abs(pred).max() < 20  # the 1000s carried no weight
    assert np.mean((pred[~corrupt] - y[~corrupt]) ** 2) < 0.5 * np.var(y[~corrupt])
    unweighted = model(learning_rate=0.5)
    unweighted.fit(x, y_bad, 20)
    assert unweighted.predict(x).max() > 500


def test_second_fit_retrains_from_scratch():
    xa, ya = make_data("binary", n=500, seed=3)
    xb, yb = make_data("regression", n=400, seed=4)
    eb, fb = make_data("regression", n=100, seed=5)
    m = model(learning_rate=0.3)
    m.fit(xa, (ya > 0).astype(float) * 5, 9, eval_x=xa, eval_y=ya)
    m.fit(xb, yb, 4, eval_x=eb, eval_y=fb)
    fresh = model(learning_rate=0.3)
    fresh.fit(xb, yb, 4, eval_x=eb, eval_y=fb)
    assert m.n_trees() == 4
    assert m.val_loss_history() == fresh.val_loss_history()
    assert m.tree_info() == fresh.tree_info()
    np.testing.assert_array_equal(m.predict(eb), fresh.predict(eb))
    # No evaluation set the third time: no history left from the second.
    m.fit(xb, yb, 2)
    assert m.val_loss_history() == []


def test_zero_rounds_leave_the_base_score():
    x, y = make_data(n=200)
    m = model()
    m.fit(x, y, 0)
    assert m.n_trees() == 0
    np.testing.assert_allclose(m.predict(x), np.full(200, y.mean()), rtol=1e-12)


# ---- Threads ----------------------------------------------------------------

BIG_X, BIG_Y = make_data(n=60000, n_features=8, seed=9)


def test_fit_releases_the_interpreter_lock():
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.05)
        m = model()
        before = count[0]
        m.fit(BIG_X, BIG_Y, 30)
        during = count[0] - before
    finally:
        stop.set()
        t.join()
    assert m.n_trees() == 30
    assert during > 1000


def test_concurrent_predicts_share_while_fit_is_refused():
    m = model()
    m.fit(BIG_X, BIG_Y, 20)
    expected = m.predict(BIG_X)
    results, errors = [], []
    stop = threading.Event()

    def predict_loop():
        try:
            while not stop.is_set():
                results.append(m.predict(BIG_X))
        except Exception as e:  # noqa: BLE001 - any failure fails the test
            errors.append(e)

    threads = [threading.Thread(target=predict_loop) for _ in range(3)]
    for t in threads:
        t.start()
    refused = 0
    deadline = time.time() + 20
    try:
        while refused == 0 and time.time() < deadline:
            try:
                m.fit(BIG_X, BIG_Y, 20)  # retrains the same model when it gets through
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused += 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert refused > 0
    assert len(results) > 0
    for r in results:
        np.testing.assert_array_equal(r, expected)


def test_predict_during_fit_is_refused():
    m = model()
    seen, done = [], threading.Event()

    def train():
        try:
            m.fit(BIG_X, BIG_Y, 60)
        finally:
            done.set()

    t = threading.Thread(target=train)
    t.start()
    while not done.is_set():
        try:
            m.n_trees()
        except RuntimeError as e:
            seen.append(str(e))
            break
    t.join()
    assert seen == ["Already mutably borrowed"]
    assert m.n_trees() == 60


def test_results_do_not_depend_on_the_processor_count():
    # The per-fit pool takes min(work / 400000, processors) threads; a
    # single-processor run must train the same model as an all-processor one.
    import os
    import subprocess
    import sys

    if not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two processors")
    code = (
        "import sys, numpy as np, korvane\n"
        "rng = np.random.default_rng(11)\n"
        "x = rng.normal(size=(20000, 6)); y = x[:, 0] - 2 * x[:, 1] + rng.normal(size=20000)\n"
        "m = korvane.KorvaneModel(num_bins=16, max_depth=4)\n"
        "m.fit(x, y, 15, eval_x=x[:500], eval_y=y[:500])\n"
        "sys.stdout.write(m.predict(x[:500]).tobytes().hex() + repr(m.val_loss_history()))\n"
    )
    outputs = []
    for cpus in ("0", None):
        cmd = [sys.executable, "-c", code]
        if cpus is not None:
            cmd = ["taskset", "-c", cpus] + cmd
        outputs.append(subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ)).stdout)
    assert outputs[0] == outputs[1]
