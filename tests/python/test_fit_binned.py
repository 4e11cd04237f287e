"""Training on a KorvaneDataset: the boosting rounds, early stopping, the
verbose lines, prediction and the inspection methods."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from model_files import load, saved

# 16 bins keep these small data sets below the shape at which the automatic
# split audit would switch on.
BINS = 16


def make_data(task, n=3000, n_features=5, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    signal = 1.5 * x[:, 0] - x[:, 1] + 0.8 * np.sin(2 * x[:, 2])
    if task == "regression":
        y = signal + 0.3 * rng.normal(size=n)
    elif task in ("binary", "rank"):
        y = (signal + 0.5 * rng.normal(size=n) > 0).astype(np.float64)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(np.float64)
    else:
        raise ValueError(task)
    return x, y


def model(**kw):
    kw.setdefault("num_bins", BINS)
    return korvane.KorvaneModel(**kw)


def dataset(x, y, eval_x=None, eval_y=None, **kw):
    kw.setdefault("num_bins", BINS)
    return korvane.KorvaneDataset(x, y, eval_x=eval_x, eval_y=eval_y, **kw)


def logloss(y, margin):
    p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p))))


def poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-15)
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu) - (y - mu), mu)
    return float(2 * np.mean(terms))


def auc(y, s):
    order = np.argsort(s, kind="stable")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    p = y.sum()
    return (ranks[y > 0.5].sum() - p * (p + 1) / 2) / (p * (len(y) - p))


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("n, bins", [(3000, BINS), (1000, 256)])  # 256 bins: audited splits
def test_each_task_trains_and_its_loss_falls(task, n, bins):
    x, y = make_data(task, n=n)
    # The training rows as the evaluation set: the history is the training loss.
    metric = "auc" if task == "rank" else "auto"
    m = model(task=task, learning_rate=0.2, max_depth=4, seed=3, eval_metric=metric, num_bins=bins)
    m.fit_binned(dataset(x, y, eval_x=x, eval_y=y, num_bins=bins), 30)
    hist = m.val_loss_history()
    assert m.n_trees() == 30 and len(hist) == 30
    assert hist[0] > hist[4] > hist[-1], hist
    assert m.task_name() == task
    assert m.best_tree_count() == 1 + int(np.argmin(hist))


@pytest.mark.parametrize(
    "task, kw, y, expected",
    [
        # One round at learning rate 0 evaluates the base scores.
        ("regression", {}, [1.0, 2.0, 6.0], np.var([1.0, 2.0, 6.0])),
        ("binary", {}, [1.0, 0.0, 0.0, 0.0], -(0.25 * math.log(0.25) + 0.75 * math.log(0.75))),
        ("poisson", {}, [0.0, 2.0], (2 * 1.0 + 2 * (2 * math.log(2.0) - 1.0)) / 2),
        # Every score ties: AUC 0.5 whatever the metric's letter case.
        ("binary", {"eval_metric": "AUC"}, [0.0, 0.0, 1.0, 1.0], 0.5),
        ("rank", {"eval_metric": "roc_auc"}, [0.0, 1.0, 1.0], 0.5),
        ("regression", {"eval_metric": "auc"}, [0.0, 1.0], 0.25),
    ],
)
def test_evaluation_losses(task, kw, y, expected):
    y = np.array(y)
    x = np.zeros((len(y), 1))
    m = model(task=task, learning_rate=0.0, **kw)
    m.fit_binned(dataset(x, y, eval_x=x, eval_y=y), 1)
    assert m.val_loss_history() == [pytest.approx(expected, rel=1e-12)]


def noisy_pair(n=2000, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = x[:, 0] + rng.normal(size=n) * 2.0
    ex = rng.normal(size=(n, 4))
    ey = ex[:, 0] + rng.normal(size=n) * 2.0
    return x, y, ex, ey


def test_early_stopping_keeps_the_best_trees():
    x, y, ex, ey = noisy_pair()
    ds = dataset(x, y, eval_x=ex, eval_y=ey)
    m = model(learning_rate=0.5, max_depth=6, early_stopping_rounds=4, seed=1)
    m.fit_binned(ds, 200)
    hist = m.val_loss_history()
    best = int(np.argmin(hist))  # the first minimum: later equal losses do not improve
    assert len(hist) == best + 1 + 4 < 200
    assert m.best_tree_count() == best + 1
    assert m.n_trees() == best + 1
    assert m.tree_weights() == [1.0] * (best + 1)
    # A fit of exactly best + 1 rounds builds the same trees.
    plain = model(learning_rate=0.5, max_depth=6, seed=1)
    plain.fit_binned(ds, best + 1)
    assert plain.val_loss_history() == hist[: best + 1]
    assert plain.tree_info() == m.tree_info()
    assert plain.feature_split_counts() == m.feature_split_counts()

    kept = model(learning_rate=0.5, max_depth=6, early_stopping_rounds=4, keep_all_trees=True, seed=1)
    kept.fit_binned(ds, 200)
    assert kept.n_trees() == len(hist)
    assert kept.best_tree_count() == best + 1
    assert kept.val_loss_history() == hist


def test_without_eval_set_nothing_is_recorded():
    x, y = make_data("regression", n=300)
    m = model(early_stopping_rounds=1, verbose=1)
    m.fit_binned(dataset(x, y), 7)
    assert m.n_trees() == 7
    assert m.val_loss_history() == []
    assert m.best_tree_count() == 0


def test_refit_starts_from_a_clean_state():
    x, y, ex, ey = noisy_pair(n=400)
    m = model(learning_rate=0.3, max_depth=3)
    m.fit_binned(dataset(x, y, eval_x=ex, eval_y=ey), 6)
    assert len(m.val_loss_history()) == 6
    m.fit_binned(dataset(x, y), 3)
    assert m.val_loss_history() == []
    assert m.n_trees() == 3
    assert m.best_tree_count() == 0
    assert m.tree_weights() == [1.0] * 3


SCRIPT_PREAMBLE = """
import sys
import numpy as np
import korvane
"""


def run_python(code, *, taskset=None):
    cmd = [sys.executable, "-c", SCRIPT_PREAMBLE + textwrap.dedent(code)]
    if taskset is not None:
        cmd = ["taskset", "-c", taskset] + cmd
    return subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ))


def fixed6(v):
    return "NaN" if math.isnan(v) else f"{v:.6f}"


def expected_lines(history, verbose, esr):
    best, best_trees, since, lines = 1.7976931348623157e308, 0, 0, []
    for r, v in enumerate(history):
        stop = False
        if v < best:
            best, best_trees, since = v, r + 1, 0
        else:
            since += 1
            stop = esr > 0 and since >= esr
        if r == 0 or (r + 1) % verbose == 0 or stop:
            lines.append(f"[{r + 1}]\tvalid-loss={fixed6(v)}\tbest={fixed6(best)}\tbest_trees={best_trees}\n")
        if stop:
            lines.append(f"early stopping at round {r + 1}, best_trees={best_trees}\n")
    return "".join(lines)


@pytest.mark.parametrize("verbose, esr", [(1, 3), (4, 0), (10, 2)])
def test_verbose_lines_byte_for_byte(verbose, esr):
    out = run_python(f"""
        rng = np.random.default_rng(5)
        x = rng.normal(size=(600, 3)); y = x[:, 0] + 2 * rng.normal(size=600)
        ex = rng.normal(size=(600, 3)); ey = ex[:, 0] + 2 * rng.normal(size=600)
        ds = korvane.KorvaneDataset(x, y, eval_x=ex, eval_y=ey, num_bins={BINS})
        m = korvane.KorvaneModel(num_bins={BINS}, learning_rate=0.6, max_depth=5,
                                 verbose={verbose}, early_stopping_rounds={esr})
        m.fit_binned(ds, 25)
        print(repr(m.val_loss_history()))
    """)
    history = eval(out.stdout.decode())
    assert out.stderr.decode() == expected_lines(history, verbose, esr)
    if esr:
        assert len(history) < 25


def test_nan_evaluation_labels_are_refused_before_any_round():
    # A NaN evaluation label would make every loss NaN, so that nothing
    # improves and early stopping keeps an arbitrary prefix: refused before
    # the first round, with no round line written.
    out = run_python(f"""
        x = np.arange(40, dtype=np.float64).reshape(-1, 1); y = x[:, 0] % 3
        ey = np.full(40, np.nan)
        ds = korvane.KorvaneDataset(x, y, eval_x=x, eval_y=ey, num_bins={BINS})
        m = korvane.KorvaneModel(num_bins={BINS}, verbose=1, early_stopping_rounds=2)
        try:
            m.fit_binned(ds, 10)
        except ValueError as e:
            print(e)
    """)
    assert out.stderr.decode() == ""
    assert out.stdout.decode() == "eval_y holds a non-finite value at row 0\n"


def test_inspection_agrees_with_the_trees():
    x, y, ex, ey = noisy_pair(n=1500)
    m = model(learning_rate=0.3, max_depth=4, seed=2)
    m.fit_binned(dataset(x, y, eval_x=ex, eval_y=ey), 12)
    info = m.tree_info()
    assert len(info) == m.n_trees() == 12
    assert m.tree_weights() == [1.0] * 12
    for leaves, internal in info:
        assert leaves == internal + 1  # binary trees
        assert 1 <= leaves <= 2 ** 4
    internal = sum(i for _, i in info)
    assert internal > 0
    assert m.split_op_counts() == (internal, 0, 0, 0, 0)
    assert m.lookup_op_counts() == (0, 0, 0, 0, 0)
    counts = m.feature_split_counts()
    assert len(counts) == 4 and sum(counts) == internal
    assert counts[0] > 0
    assert len(m.val_loss_history()) == 12
    assert m.best_tree_count() == 1 + int(np.argmin(m.val_loss_history()))
    assert m.n_classes() == 0


def test_same_seed_gives_identical_models():
    x, y = make_data("binary", n=2000)
    ds = dataset(x, y, eval_x=x, eval_y=y)
    runs = []
    for seed in (7, 7, 8):
        m = model(task="binary", seed=seed, learning_rate=0.3, colsample_bylevel=0.5)
        m.fit_binned(ds, 15)
        runs.append((m.val_loss_history(), m.tree_info(), m.feature_split_counts()))
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]


def test_one_cpu_and_all_cpus_give_identical_models():
    # Large enough that the per-fit pool gets several threads.
    code = f"""
        rng = np.random.default_rng(11)
        x = rng.normal(size=(30000, 6)); y = (x[:, 0] - x[:, 1] + rng.normal(size=30000) > 0) * 1.0
        ds = korvane.KorvaneDataset(x, y, eval_x=x, eval_y=y, num_bins=256)
        m = korvane.KorvaneModel(num_bins=256, task="binary", learning_rate=0.3, max_depth=5, seed=4)
        m.fit_binned(ds, 20)
        print([v.hex() for v in m.val_loss_history()], m.tree_info(), m.feature_split_counts())
    """
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert pinned.count(b"0x") == 20
    assert pinned == free


def test_fit_binned_checks_its_inputs():
    x, y = make_data("regression", n=50)
    ds = dataset(x, y)
    cases = [
        (dict(), dict(init_score=np.zeros(3)), ValueError,
         r"^init_score length \(3\) must equal expected length \(50\)$"),
        (dict(), dict(init_score=[0.0] * 50), ValueError, r"^init_score must be a 1-D float64 numpy array$"),
        (dict(), dict(sample_weight=np.zeros(49)), ValueError,
         r"^sample_weight length \(49\) must equal n_rows \(50\)$"),
        (dict(), dict(sample_weight=np.zeros((50, 1))), ValueError,
         r"^sample_weight must be a 1-D float64 numpy array$"),
        (dict(num_bins=32), dict(), ValueError,
         r"^model num_bins \(32\) must match KorvaneDataset num_bins \(16\)$"),
        (dict(max_cat_bins=3), dict(), ValueError,
         r"^model max_cat_bins \(3\) must match KorvaneDataset max_cat_bins \(0\)$"),
        (dict(cat_features=[True, False]), dict(), ValueError,
         r"^model cat_features must match KorvaneDataset cat_features$"),
        (dict(auto_interactions=True, num_bins=32), dict(), ValueError,
         r"^fit_binned cannot reuse cached bins when auto_interactions"),
    ]
    for ctor, call, exc, text in cases:
        m = model(**ctor)
        with pytest.raises(exc, match=text):
            m.fit_binned(ds, 2, **call)
        assert m.n_trees() == 0
    with pytest.raises(TypeError, match="argument 'dataset'"):
        model().fit_binned(x, 2)


def test_averaged_probabilities_of_several_class_trees_are_refused(tmp_path):
    # prob_avg is no constructor argument: a model file sets it.
    x, _ = make_data("regression", n=50)
    y = np.arange(50) % 3.0
    m = model(task="multiclass", n_trees_per_round=2)
    m.fit_binned(dataset(x, y), 1)
    doc = saved(m, tmp_path)
    doc["model"]["prob_avg"] = True
    m = load(doc, tmp_path)
    before = m.predict(x)
    for fit in (lambda: m.fit_binned(dataset(x, y), 2), lambda: m.fit(x, y, 2)):
        with pytest.raises(ValueError, match="^prob_avg with n_trees_per_round >= 2 needs multi_output_tree$"):
            fit()
        assert np.array_equal(m.predict(x), before)


def test_sample_weights():
    x, y = make_data("regression", n=400)
    # Negative, NaN and infinite weights are refused (test_sample_weights.py).
    w0 = np.ones(400)
    w0[::7] = 0.0
    ds = dataset(x, y, eval_x=x, eval_y=y)
    # The base score is the weighted mean: at learning rate 0 the loss is the
    # mean squared distance to it.
    m = model(learning_rate=0.0)
    m.fit_binned(ds, 1, sample_weight=w0)
    base = np.average(y, weights=w0)
    assert m.val_loss_history() == [pytest.approx(np.mean((y - base) ** 2), rel=1e-12)]


@pytest.mark.parametrize(
    "task, kw, y, base",
    [
        ("regression", {}, [1.0, 2.0, 6.0], 3.0),
        ("poisson", {}, [0.0, 0.0, 0.0, 0.0], math.log(1e-6)),
        ("poisson", {}, [1.0, 3.0, 2.0, 2.0], math.log(2.0)),
        # A positive mean below the all-zero floor of 1e-6 is its own start.
        ("poisson", {}, [0.0, 2e-8, 1e-8, 1e-8], math.log(1e-8)),
        ("binary", {}, [1.0] + [0.0] * 3, math.log(0.25 / 0.75)),
        ("binary", {}, [0.0] * 5, math.log(1e-6 / 0.999999)),
        ("binary", {"class_weights": [2.0, 1.0]}, [1.0] * 30 + [0.0] * 70,
         math.log((30 / 170) / (1 - 30 / 170))),
        # A class weighted 0 is honoured: the start is the other class's alone.
        ("binary", {"class_weights": [2.0, 0.0]}, [1.0] * 30 + [0.0] * 70, math.log(1e-6 / 0.999999)),
    ],
)
def test_base_scores(task, kw, y, base):
    # At learning rate 0 the one round's loss is that of the base score.
    y = np.array(y)
    x = np.arange(len(y), dtype=np.float64).reshape(-1, 1)
    m = model(task=task, learning_rate=0.0, **kw)
    m.fit_binned(dataset(x, y, eval_x=x, eval_y=y), 1)
    margin = np.full(len(y), base)
    expected = {"regression": lambda: float(np.mean((margin - y) ** 2)),
                "binary": lambda: logloss(y, margin),
                "poisson": lambda: poisson_deviance(y, np.exp(margin))}[task]()
    assert m.val_loss_history() == [pytest.approx(expected, rel=1e-9)]


def test_rank_keeps_the_constructor_base_score():
    x, y = make_data("rank", n=100)
    m = model(task="rank", base_score=0.25, learning_rate=0.0)
    m.fit_binned(dataset(x, y, eval_x=x, eval_y=y), 1)
    assert m.val_loss_history() == [pytest.approx(logloss(y, np.full(len(y), 0.25)), rel=1e-12)]


def test_gradients_give_the_newton_leaf_of_a_stump():
    # A depth-0 tree with lambda 0 is one leaf of value -sum(g) / sum(h)
    # over the starting margins (init_score); the evaluation rows start from
    # the base score and receive that leaf.
    y = np.array([1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0])
    x = np.zeros((len(y), 1))
    init = np.array([0.0, 0.0, 1.0, -1.0, 2.0, 0.0, 0.5, 0.0])
    sig = 1 / (1 + np.exp(-init))
    cases = {
        "regression": (init - y, np.ones_like(y), y.mean(), lambda m: float(np.mean((m - y) ** 2))),
        "binary": (sig - y, sig * (1 - sig), math.log(0.25 / 0.75), lambda m: logloss(y, m)),
        "poisson": (np.exp(init) - y, np.exp(init), math.log(0.25), lambda m: poisson_deviance(y, np.exp(m))),
    }
    for task, (g, h, base, loss) in cases.items():
        m = model(task=task, max_depth=0, learning_rate=1.0, lambda_reg=0.0)
        m.fit_binned(dataset(x, y, eval_x=x, eval_y=y), 1, init_score=init)
        leaf = -g.sum() / h.sum()
        assert m.val_loss_history() == [pytest.approx(loss(np.full(len(y), base + leaf)), rel=1e-9)], task


def test_zero_rows_are_refused():
    ds = dataset(np.zeros((0, 3)), np.zeros(0))
    m = model()
    with pytest.raises(ValueError, match="^fit_binned: the dataset has no rows to train on$"):
        m.fit_binned(ds, 3)
    assert m.n_trees() == 0


def test_phase_schedule_sets_the_depth_of_each_round():
    x, y = make_data("regression", n=2000)
    m = model(max_depth=4, phase_schedule="0.3:1, 0.6 :2, bad, 0.6:full")
    m.fit_binned(dataset(x, y), 10)
    leaves = [leaves for leaves, _ in m.tree_info()]
    # Rounds 1-3 (fractions up to 0.3) are stumps; "0.6 :2" is malformed, so
    # the rest take "0.6:full" (depth 4) and then the default depth 4.
    assert all(n <= 2 for n in leaves[:3]) and leaves[0] == 2
    assert max(leaves[3:]) > 4
