"""Inputs refused before the work they would spoil: multiclass evaluation
labels the model has no class for, class counts past the training rows or
whose fit cannot be held under the process's address-space limit, and files
that cannot be a model."""
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvane

BINS = 16
NAN, INF = float("nan"), float("inf")

rng = np.random.default_rng(3)
X = rng.normal(size=(200, 3))
Y = np.digitize(X[:, 0] - X[:, 1], [-0.5, 0.5]).astype(np.float64)  # classes 0, 1, 2
EX, EY = X[:60], Y[:60]


def eval_labels(row, value):
    y = EY.copy()
    y[row] = value
    return y


def trained():
    m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=3)
    m.fit(X, Y, 4)
    return m


def fit_both_ways(eval_y, **kw):
    """The validation losses of fit and of fit_binned on a dataset's
    evaluation part, or the refusals they raise."""
    out = []
    for binned in (False, True):
        m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=3, **kw)
        try:
            if binned:
                m.fit_binned(korvane.KorvaneDataset(X, Y, num_bins=BINS, eval_x=EX, eval_y=eval_y), 4)
            else:
                m.fit(X, Y, 4, eval_x=EX, eval_y=eval_y)
            out.append(m.val_loss_history())
        except ValueError as e:
            out.append(str(e))
    return out


@pytest.mark.parametrize("value,refusal", [
    (INF, "multiclass labels must be class numbers; eval_y row 17 holds inf"),
    (-INF, "multiclass labels must be class numbers; eval_y row 17 holds -inf"),
    (1e12, "eval_y row 17 holds 1e+12, past the largest class of y (2)"),
    (3.0, "eval_y row 17 holds 3.0, past the largest class of y (2)"),
    (1e300, "eval_y row 17 holds 1e+300, past the largest class of y (2)"),
])
@pytest.mark.parametrize("multi_output", [False, True])
def test_an_eval_label_without_a_class_is_refused(value, refusal, multi_output):
    assert fit_both_ways(eval_labels(17, value), multi_output_tree=multi_output) == [refusal, refusal]
    # The refusal comes before any work: a trained model stays as it was.
    m = trained()
    before = m.predict(X)
    with pytest.raises(ValueError, match="^" + re.escape(refusal) + "$"):
        m.fit(X, Y, 4, eval_x=EX, eval_y=eval_labels(17, value))
    np.testing.assert_array_equal(m.predict(X), before)


@pytest.mark.parametrize("value,same_as", [(NAN, 0.0), (-4.0, 0.0), (2.9, 2.0), (0.5, 0.0)])
def test_eval_labels_take_the_training_labels_classes(value, same_as):
    # Truncated to class numbers as training labels are, NaN and negatives
    # counting as class 0: the loss is that of the class they stand for.
    got = fit_both_ways(eval_labels(17, value))
    want = fit_both_ways(eval_labels(17, same_as))
    assert got[0] == got[1] == want[0] == want[1]
    assert all(np.isfinite(got[0]))


def test_an_eval_class_inside_the_range_but_absent_from_training_is_scored():
    # Training labels 0 and 2 give the model three classes: class 1 has a
    # margin, so an evaluation row of class 1 adds its term to the loss.
    y = np.where(Y == 1, 2.0, Y)
    ey = np.where(EY == 1, 2.0, EY)
    ey_one = ey.copy()
    ey_one[5] = 1.0
    losses = []
    for e in (ey, ey_one):
        m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=3)
        m.fit(X, y, 3, eval_x=EX, eval_y=e)
        assert m.n_classes() == 3
        losses.append(m.val_loss_history())
    assert losses[1][-1] > losses[0][-1]


# (rows, the stray label, its row): one label past the rows sizes K for
# every class tree and score; 1e5 among 500 rows once built 1,000,010 trees
# in 10 rounds (29 s, 2.2 GB).
STRAY_LABELS = [
    (501, 1e5, 500, "multiclass label 1e+05 at row 500 implies 100001 classes, more than the 501 "
                    "training rows"),
    (200, 1e6, 17, "multiclass label 1e+06 at row 17 implies 1000001 classes, more than the 200 "
                   "training rows"),
    (200, 200.0, 3, "multiclass label 200.0 at row 3 implies 201 classes, more than the 200 training rows"),
    (200, 1e300, 0, "multiclass label 1e+300 at row 0 implies more than 2^64 - 1 classes, more than the 200 "
                    "training rows"),
]


@pytest.mark.parametrize("n,label,row,text", STRAY_LABELS)
def test_a_class_count_past_the_rows_is_refused_at_once(n, label, row, text):
    x = np.random.default_rng(1).normal(size=(n, 3))
    y = np.arange(n, dtype=np.float64) % 3
    y[row] = label
    m = trained()
    before = m.predict(X)
    start = time.perf_counter()
    for fit in (lambda: m.fit(x, y, 10), lambda: m.fit(x, y, 10, init_score=np.zeros(n)),
                lambda: m.fit(x, y, 10, eval_x=x, eval_y=np.minimum(y, 2)),
                lambda: m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 10)):
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            fit()
    assert time.perf_counter() - start < 2.0
    np.testing.assert_array_equal(m.predict(X), before)


def test_as_many_classes_as_rows_still_train():
    # K = rows is the largest count a fit takes; the label rule is unchanged.
    x = np.random.default_rng(2).normal(size=(40, 3))
    y = np.arange(40, dtype=np.float64) % 3
    y[5] = 39.0
    m = korvane.KorvaneModel(task="multiclass", num_bins=BINS, max_depth=2)
    m.fit(x, y, 2)
    assert m.n_classes() == 40
    assert m.n_trees() == 80


def run_child(code, limit_bytes=None):
    """Runs `code` in a child interpreter whose address space is capped at
    what it maps once korvane is imported plus `limit_bytes`."""
    head = textwrap.dedent("""
        import resource, numpy as np, korvane
        def cap(extra):
            pages = int(open("/proc/self/statm").read().split()[0])
            limit = pages * resource.getpagesize() + extra
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.path.dirname(korvane.__file__),
                                                                     os.environ.get("PYTHONPATH", "")] if p))
    body = head + (f"cap({limit_bytes})\n" if limit_bytes else "") + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


FIT_UNDER_LIMIT = """
    rng = np.random.default_rng(0)
    n = int({label}) + 1  # as many rows as classes: the most a fit takes
    x = rng.normal(size=(n, 4))
    y = rng.integers(0, 3, n).astype(float)
    y[7] = {label}
    m = korvane.KorvaneModel(task="multiclass", max_depth=2, num_bins=16, **{kw})
    try:
        m.fit(x, y, 1)
        print("trained", m.n_classes())
    except MemoryError as e:
        print("MemoryError:", e)
"""

GIB = 1 << 30


@pytest.mark.parametrize("label,kw", [
    # One n x K matrix of scores (0.6 GB) fits in 1 GiB; the margins and
    # their probabilities (1.2 GB) do not.
    (8_659.0, {}),
    # Multi-output trees add class-major gradients and their row copies
    # (six 0.29 GB matrices).
    (5_999.0, {"multi_output_tree": True}),
    # Score tracks for every fold (eight 0.19 GB matrices).
    (4_898.0, {"fold_ordered": 4}),
])
def test_a_class_count_whose_fit_cannot_be_held_is_named(label, kw):
    out = run_child(FIT_UNDER_LIMIT.format(label=label, kw=kw), GIB)
    n = int(label) + 1
    assert out == (f"MemoryError: multiclass label {label} at row 7 implies {n} classes, "
                   f"whose {n} rows of class scores cannot be held in memory")


@pytest.mark.parametrize("label,kw", [
    (1_224.0, {}),
    # A K x K buffer per node, once allocated whether or not the full
    # Hessian was scored, asked K^2 doubles for each node.
    (3_000.0, {"multi_output_tree": True}),
])
def test_a_class_count_whose_fit_fits_trains_under_the_limit(label, kw):
    out = run_child(FIT_UNDER_LIMIT.format(label=label, kw=kw), GIB)
    assert out == f"trained {int(label) + 1}"


def test_a_large_file_that_is_no_model_is_refused_on_its_first_bytes(tmp_path):
    # 5 GB of zero bytes, sparse: refused having read one block, well
    # inside an address space that could not hold the file.
    zeros = tmp_path / "zeros.json"
    with open(zeros, "wb") as f:
        f.truncate(5 * GIB)
    blanks_then_null = tmp_path / "null.json"
    with open(blanks_then_null, "wb") as f:
        f.write(b" \n\t null")
        f.truncate(5 * GIB)
    out = run_child(f"""
        for path in [{str(zeros)!r}, {str(blanks_then_null)!r}]:
            try:
                korvane.KorvaneModel.load_model(path)
            except RuntimeError as e:
                print(e)
    """, GIB // 2)
    assert out.splitlines() == [
        f"deserialize model '{zeros}': expected value at line 1 column 1",
        f"deserialize model '{blanks_then_null}': invalid type: null, expected struct ModelSnapshot "
        "at line 2 column 6",
    ]


@pytest.mark.parametrize("prefix", [b"", b"\n", b"  \r\n\t "])
def test_a_model_file_after_blanks_still_loads(tmp_path, prefix):
    m = trained()
    path = tmp_path / "m.json"
    m.save_model(str(path))
    padded = tmp_path / "padded.json"
    padded.write_bytes(prefix + path.read_bytes())
    loaded = korvane.KorvaneModel.load_model(str(padded))
    np.testing.assert_array_equal(loaded.predict(X), m.predict(X))


@pytest.mark.parametrize("content,text", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"   ", "EOF while parsing a value at line 1 column 3"),
    (b"\x00{}", "expected value at line 1 column 1"),
    (b"nul", "EOF while parsing a value at line 1 column 3"),
])
def test_short_files_that_are_no_model_keep_their_messages(tmp_path, content, text):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"deserialize model '{path}': {text}") + "$"):
        korvane.KorvaneModel.load_model(str(path))
