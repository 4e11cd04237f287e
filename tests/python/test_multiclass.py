"""Multiclass training: accuracy on planted and bundled data, worked values
against an independent NumPy computation, the progress lines, early
stopping, the settings that act on the rounds and the refused ones, the
model file, and reproducibility."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

BINS = 32


def model(**kw):
    kw.setdefault("task", "multiclass")
    kw.setdefault("num_bins", BINS)
    kw.setdefault("max_depth", 3)
    return korvane.KorvaneModel(**kw)


def margins(m, x):
    return m.predict(x).reshape(len(x), m.n_classes())


def softmax(s):
    e = np.exp(s - s.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def log_loss(y, s):
    p = softmax(s)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


def planted(n, seed):
    """Five classes with known class-conditional densities: two informative
    columns (class means on a circle, a sine twist) and two noise columns."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 5, size=n)
    angle = 2 * np.pi * y / 5
    centre = np.stack([2.0 * np.cos(angle), 2.0 * np.sin(angle)], axis=1)
    informative = centre + rng.normal(size=(n, 2))
    x = np.column_stack([informative[:, 0], informative[:, 1] + 0.5 * np.sin(3 * informative[:, 0]),
                         rng.normal(size=(n, 2))])
    return x, y.astype(float), informative


def bayes_accuracy(informative, y):
    angle = 2 * np.pi * np.arange(5) / 5
    centres = np.stack([2.0 * np.cos(angle), 2.0 * np.sin(angle)], axis=1)
    d = ((informative[:, None, :] - centres[None]) ** 2).sum(axis=2)
    return np.mean(d.argmin(axis=1) == y)


def test_planted_signal_is_learned():
    x, y, _ = planted(4000, 0)
    ex, ey, informative = planted(3000, 1)
    m = model(max_depth=4, learning_rate=0.1, seed=3)
    m.fit(x, y, 120, eval_x=ex, eval_y=ey)
    s = margins(m, ex)
    assert s.shape == (3000, 5)
    accuracy = np.mean(s.argmax(axis=1) == ey)
    assert accuracy >= bayes_accuracy(informative, ey) - 0.03
    prior_loss = math.log(5)
    assert log_loss(ey, s) < 0.6 * prior_loss
    history = m.val_loss_history()
    assert len(history) == 120 and history[-1] < history[10] < history[0]
    assert history[-1] == pytest.approx(log_loss(ey, s), rel=1e-12)
    assert m.n_trees() == 120 * 5


def test_load_digits():
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    x, y = load_digits(return_X_y=True)
    xtr, xte, ytr, yte = train_test_split(x.astype(float), y.astype(float), test_size=0.3,
                                          stratify=y, random_state=0)
    m = korvane.KorvaneModel(task="multiclass", max_depth=4, learning_rate=0.1, seed=0)
    m.fit(xtr, ytr, 200)
    s = margins(m, xte)
    assert np.mean(s.argmax(axis=1) == yte) >= 0.93
    assert log_loss(yte, s) <= 0.22


@pytest.mark.parametrize("trees", [2, 3])
def test_negative_correlation_stays_near_the_plain_fit(trees):
    # A later tree of a class sees its earlier ones through the margins they
    # left; it must not be pushed past them round after round, which on
    # confident rows ran the margins into the thousands.
    x, y, _ = planted(1500, 31)
    ex, ey, _ = planted(1500, 32)
    kw = dict(max_depth=3, learning_rate=0.3, seed=5, n_trees_per_round=trees)
    plain = model(**kw)
    plain.fit(x, y, 60)
    base_train, base_eval = log_loss(y, margins(plain, x)), log_loss(ey, margins(plain, ex))
    for lam in (0.2, 0.5, 1.0):
        m = model(ncl_lambda=lam, **kw)
        m.fit(x, y, 60)
        assert np.abs(margins(m, ex)).max() < 20.0
        assert log_loss(y, margins(m, x)) < 1.2 * base_train
        assert log_loss(ey, margins(m, ex)) < 1.1 * base_eval


# --- worked values: one-leaf class trees against NumPy -------------------

LABELS = np.array([0, 2.2, 1.9, -1, np.nan, 1, 2, 0.5, 2, 1, 0, 2])  # classes 0 2 1 0 0 1 2 0 2 1 0 2
EVAL_LABELS = np.array([0.0, 1.0, 2.0, 2.0, 1.0])
X_ONE = np.arange(len(LABELS), dtype=float).reshape(-1, 1)


def classes_of(y):
    return np.trunc(np.clip(np.nan_to_num(y, nan=0.0), 0, 2.0**62)).astype(np.int64)


def base_scores(y):
    lab = classes_of(y)
    k = lab.max() + 1
    counts = np.ones(k)
    np.add.at(counts, lab, 1.0)
    b = np.log(counts / (len(y) + k))
    return b - b.mean()


def reference(y, ey, rounds, lr=0.3, lam=1.0, trees=1, ncl=0.0, smooth=0.0, weights=None,
              temp=1.0, count_k=0.0, refine_every=0, alpha=1.0, n_refine=0):
    """The multiclass rounds with depth-0 trees, written from the rules."""
    lab, elab = classes_of(y), classes_of(ey)
    n, k = len(y), lab.max() + 1
    base = base_scores(y)
    onehot = (lab[:, None] == np.arange(k)).astype(float)
    target = (1 - smooth) * onehot + smooth / k if smooth > 0 else onehot
    w = np.asarray(weights)[lab] if weights is not None and len(weights) == k else np.ones(n)
    s_tree = 1.0 / trees if trees >= 2 else 1.0
    S, E = np.tile(base, (n, 1)), np.tile(base, (len(ey), 1))
    ensemble, losses = [], []

    def grad_hess(P, c):
        g = w * (P[:, c] - target[:, c])
        return g, np.maximum(w * P[:, c] * (1 - P[:, c]), 1e-16)

    for r in range(rounds):
        P = softmax(S / temp)
        for c in range(k):
            g, h = grad_hess(P, c)
            start = S[:, c].copy()
            for j in range(trees):
                G, H = g.sum(), h.sum()
                v = -G / (H + (lam + lam / math.sqrt(n)))
                if trees >= 2:
                    v *= s_tree
                if count_k > 0:
                    v *= n / (count_k + n)
                loo = -(G - g) / (lam + (H - h)) * s_tree
                if count_k > 0:
                    loo *= (n - 1) / (count_k + n - 1)
                S[:, c] += lr * loo
                E[:, c] += lr * v
                if j + 1 < trees and ncl > 0:
                    # Blend toward the gradients at the margins the class's
                    # trees of this round left: only class c's odds move.
                    odds = P[:, c] / (1 - P[:, c]) * np.exp((S[:, c] - start) / temp)
                    moved = P.copy()
                    moved[:, c] = odds / (1 + odds)
                    g2, h2 = grad_hess(moved, c)
                    lam_ncl = min(ncl, 1.0)
                    g, h = (1 - lam_ncl) * g + lam_ncl * g2, (1 - lam_ncl) * h + lam_ncl * h2
                ensemble.append([c, v])
        if refine_every and (r + 1) % refine_every == 0:
            # The sweep refits against the model's own margins: the rounds
            # left each row's leave-one-out values in S.
            S = np.tile(base, (n, 1))
            for c, v in ensemble:
                S[:, c] += lr * v
            for t in ensemble:
                c, old = t
                # Gradients with the tree in place, carried back along the
                # curvature to the margins without it.
                g, h = grad_hess(softmax(S), c)
                g = g - h * lr * old
                S[:, c] -= lr * old
                E[:, c] -= lr * old
                # The refit is the tree's optimum given the others, held at
                # the learning rate (and at 1/T with T trees a round).
                new = -s_tree * g.sum() / (h.sum() + lam * max(10.0 / n, 1.0))
                if count_k > 0:
                    new *= n / (count_k + n)
                if alpha < 1:
                    new = old + alpha * (new - old)
                t[1] = new
                S[:, c] += lr * new
                E[:, c] += lr * new
            # The class levels the refits shrank are fit again and handed
            # to each class's first tree.
            level = np.zeros(k)
            for _ in range(100):
                P = softmax(S)
                step = np.zeros(k)
                for c in range(k):
                    g, h = grad_hess(P, c)
                    step[c] = np.clip(-g.sum() / h.sum(), -4.0, 4.0)
                if np.abs(step).max() <= 1e-12:
                    break
                S += step
                level += step
            for c in range(k):
                first = next(t for t in ensemble if t[0] == c)
                first[1] += level[c] / lr
            E += level
        # A round's loss is that of the model it leaves, its sweep included.
        ok = elab < k
        rows = np.flatnonzero(ok)
        losses.append(-np.log(softmax(E)[rows, elab[rows]]).sum() / len(ey))
    if n_refine:
        S = np.tile(base, (n, 1))
        for c, v in ensemble:
            S[:, c] += lr * v
        for _ in range(n_refine):
            for t in ensemble:
                c, old = t
                P = softmax(S)
                h = np.maximum(P[:, c] * (1 - P[:, c]), 1e-16)
                g = P[:, c] - onehot[:, c] - h * lr * old
                S[:, c] -= lr * old
                t[1] = -g.sum() / (lam + h.sum()) + (1 - lr) * old
                S[:, c] += lr * t[1]
    prediction = base.copy()
    for c, v in ensemble:
        prediction[c] += lr * v
    return prediction, losses, len(ensemble)


WORKED = [
    ("plain", {}, {}),
    ("label_smooth", {"label_smooth": 0.2}, {"smooth": 0.2}),
    ("class_weights", {"class_weights": [1.0, 2.0, 0.5]}, {"weights": [1.0, 2.0, 0.5]}),
    ("jensen_train_temp", {"jensen_train_temp": 2.0}, {"temp": 2.0}),
    ("two trees with ncl", {"n_trees_per_round": 2, "ncl_lambda": 0.5}, {"trees": 2, "ncl": 0.5}),
    ("three trees, ncl above 1, tempered", {"n_trees_per_round": 3, "ncl_lambda": 1.5, "jensen_train_temp": 2.0,
                                            "label_smooth": 0.1},
     {"trees": 3, "ncl": 1.5, "temp": 2.0, "smooth": 0.1}),
    ("ordered_boost", {"ordered_boost": True}, {"count_k": 4.0}),
    ("refine sweep", {"refine_every": 1, "refine_alpha": 0.5}, {"refine_every": 1, "alpha": 0.5}),
    ("n_refine", {"n_refine": 2}, {"n_refine": 2}),
]


@pytest.mark.parametrize("rounds", [1, 2])
@pytest.mark.parametrize("name,kw,ref", WORKED, ids=[w[0] for w in WORKED])
def test_worked_values_with_one_leaf_trees(name, kw, ref, rounds):
    m = model(max_depth=0, learning_rate=0.3, lambda_reg=1.0, **kw)
    m.fit(X_ONE, LABELS, rounds, eval_x=X_ONE[:5], eval_y=EVAL_LABELS)
    prediction, losses, n_trees = reference(LABELS, EVAL_LABELS, rounds, **ref)
    assert m.n_classes() == 3
    assert m.n_trees() == n_trees
    np.testing.assert_allclose(margins(m, X_ONE[:2]), np.tile(prediction, (2, 1)), rtol=1e-10, atol=1e-13)
    # The losses are those of the model as it stood after each round: the
    # refine sweep ends its round and moves the evaluation margins with the
    # trees it refits.
    np.testing.assert_allclose(m.val_loss_history(), losses, rtol=1e-10)


def test_class_count_base_scores_and_zero_rounds():
    m = model(max_depth=0)
    m.fit(X_ONE, LABELS, 0, eval_x=X_ONE[:5], eval_y=EVAL_LABELS)
    assert (m.n_classes(), m.n_trees(), m.best_tree_count(), m.val_loss_history()) == (3, 0, 0, [])
    np.testing.assert_allclose(margins(m, X_ONE[:1])[0], base_scores(LABELS), rtol=1e-12)


def test_evaluation_labels_are_truncated_and_a_class_past_them_refused():
    # Truncated as training labels are; a class past the training labels'
    # largest has no margin to score it, and is refused before any work.
    ey = np.array([0.0, 1.9, -3.0, 2.5, np.nan])
    m = model(max_depth=0, learning_rate=0.3)
    m.fit(X_ONE, LABELS, 2, eval_x=X_ONE[:5], eval_y=ey)
    _, losses, _ = reference(LABELS, ey, 2)
    np.testing.assert_allclose(m.val_loss_history(), losses, rtol=1e-10)
    for bad, text in [(7.0, "7.0"), (1e300, "1e+300")]:
        with pytest.raises(ValueError, match=re.escape(f"eval_y row 2 holds {text}, past the largest class of y (2)")):
            m.fit(X_ONE, LABELS, 2, eval_x=X_ONE[:5], eval_y=np.array([0.0, 1.0, bad, 2.0, 1.0]))
    np.testing.assert_allclose(m.val_loss_history(), losses, rtol=1e-10)


# --- progress lines, early stopping ---------------------------------------

SCRIPT = """
import numpy as np, korvane
rng = np.random.default_rng(2)
x = rng.normal(size=(600, 4)); y = np.floor(np.clip(x[:, 0] + 0.8 * rng.normal(size=600) + 1.5, 0, 2.99))
ex = x[:200] + 0.5 * rng.normal(size=(200, 4)); ey = y[:200]
"""


def run_python(code, taskset=None):
    cmd = [sys.executable, "-c", SCRIPT + textwrap.dedent(code)]
    if taskset is not None:
        cmd = ["taskset", "-c", taskset] + cmd
    return subprocess.run(cmd, capture_output=True, check=True, env=dict(os.environ))


def fixed6(v):
    return "NaN" if math.isnan(v) else f"{v:.6f}"


def expected_lines(history, verbose, esr, per_round):
    best, best_rounds, since, lines = 1.7976931348623157e308, 0, 0, []
    for r, v in enumerate(history):
        stop = False
        if v < best:
            best, best_rounds, since = v, r + 1, 0
        else:
            since += 1
            stop = esr > 0 and since >= esr
        if r == 0 or (r + 1) % verbose == 0 or stop:
            lines.append(f"[{r + 1}]\tvalid-logloss={fixed6(v)}\tbest={fixed6(best)}\tbest_trees={per_round * best_rounds}\n")
        if stop:
            lines.append(f"early stopping at round {r + 1}, best_trees={per_round * best_rounds}\n")
    return "".join(lines)


@pytest.mark.parametrize("verbose,esr,trees", [(1, 0, 1), (3, 0, 2), (10, 4, 1), (2, 3, 2)])
def test_progress_lines_byte_for_byte(verbose, esr, trees):
    out = run_python(f"""
        m = korvane.KorvaneModel(task="multiclass", num_bins=16, max_depth=3, learning_rate=0.8,
                                 verbose={verbose}, early_stopping_rounds={esr}, n_trees_per_round={trees})
        m.fit(x, y, 40, eval_x=ex, eval_y=ey)
        print(repr(m.val_loss_history()), m.n_trees(), m.best_tree_count())
    """)
    history, n_trees, best = out.stdout.decode().rsplit(" ", 2)
    history = eval(history.replace("nan", "float('nan')"))
    assert out.stderr.decode() == expected_lines(history, verbose, esr, 3 * trees)
    if esr:
        assert len(history) < 40  # this signal overfits quickly at learning rate 0.8


def test_an_empty_evaluation_set_is_refused_before_any_line():
    # It once recorded NaN losses, stopped after early_stopping_rounds with
    # best_trees=0 and printed the largest double as the best loss.
    out = run_python("""
        m = korvane.KorvaneModel(task="multiclass", num_bins=16, max_depth=2, verbose=1, early_stopping_rounds=2)
        try:
            m.fit(x, y, 5, eval_x=np.zeros((0, 4)), eval_y=np.zeros(0))
        except ValueError as e:
            print(e)
        print(m.n_trees())
    """)
    assert out.stdout.decode().splitlines() == ["eval_x has no rows to evaluate on", "0"]
    assert out.stderr.decode() == ""


def overfitting_data():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(600, 4))
    y = np.floor(np.clip(x[:, 0] + 0.8 * rng.normal(size=600) + 1.5, 0, 2.99))
    ex = x[:200] + 0.5 * rng.normal(size=(200, 4))
    return x, y, ex, y[:200]


@pytest.mark.parametrize("trees", [1, 2])
def test_early_stopping_keeps_the_best_rounds(trees):
    x, y, ex, ey = overfitting_data()
    kw = dict(learning_rate=0.8, early_stopping_rounds=4, n_trees_per_round=trees)
    cut, kept = model(**kw), model(keep_all_trees=True, **kw)
    cut.fit(x, y, 40, eval_x=ex, eval_y=ey)
    kept.fit(x, y, 40, eval_x=ex, eval_y=ey)
    history = cut.val_loss_history()
    best_rounds = int(np.argmin(history)) + 1
    assert len(history) == best_rounds + 4 < 40
    assert cut.best_tree_count() == kept.best_tree_count() == trees * best_rounds * 3
    assert cut.n_trees() == trees * best_rounds * 3
    assert kept.n_trees() == trees * len(history) * 3
    # The cut model is the kept one truncated at the best round, and the
    # one trained for the best rounds alone.
    np.testing.assert_array_equal(cut.predict(ex), np.array(kept.predict_truncated(ex, cut.n_trees())))
    short = model(learning_rate=0.8, n_trees_per_round=trees)
    short.fit(x, y, best_rounds)
    np.testing.assert_array_equal(cut.predict(ex), short.predict(ex))


# --- the settings that act on the rounds ----------------------------------

def small_problem():
    x, y, _ = planted(800, 4)
    return x, y


# (setting, the model it is compared with)
CHANGING = [
    ({"label_smooth": 0.1}, {}), ({"class_weights": [1.0, 3.0, 1.0, 1.0, 0.5]}, {}),
    ({"jensen_train_temp": 1.5}, {}), ({"n_trees_per_round": 2}, {}),
    ({"n_trees_per_round": 2, "ncl_lambda": 0.5}, {"n_trees_per_round": 2}),
    ({"ordered_boost": True}, {}), ({"refine_every": 2}, {}),
    ({"refine_every": 2, "refine_alpha": 0.5}, {"refine_every": 2}), ({"n_refine": 1}, {}),
    ({"n_refine": 1, "leaf_linear": True}, {"n_refine": 1}), ({"n_refine": 1, "l1_reg": 5.0}, {"n_refine": 1}),
    ({"max_delta_step": 0.05}, {}), ({"hierarchical_shrinkage": 2.0}, {}),
]


def fitted_predictions(x, y, **kw):
    m = model(seed=5, **kw)
    m.fit(x, y, 6)
    return m.predict(x)


@pytest.mark.parametrize("kw,baseline", CHANGING, ids=[str(c[0]) for c in CHANGING])
def test_each_setting_changes_the_model(kw, baseline):
    x, y = small_problem()
    assert not np.array_equal(fitted_predictions(x, y, **kw), fitted_predictions(x, y, **baseline))


def test_ncl_lambda_with_one_tree_per_class_changes_nothing():
    x, y = small_problem()
    np.testing.assert_array_equal(fitted_predictions(x, y, ncl_lambda=0.7), fitted_predictions(x, y))


def test_leaf_linear_refinement_fits_slopes():
    x, y = small_problem()
    m = model(n_refine=2, leaf_linear=True, max_depth=2)
    m.fit(x, y, 5)
    without = model(n_refine=2, max_depth=2)
    without.fit(x, y, 5)
    assert log_loss(y, margins(m, x)) < log_loss(y, margins(without, x))


def test_lr_decay_from_a_model_file_decays_the_trees(tmp_path):
    x, y = small_problem()
    m = model()
    m.fit(x, y, 3)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["lr_decay"] = 0.5
    path.write_text(json.dumps(doc))
    decayed = korvane.KorvaneModel.load_model(str(path))
    decayed.fit(x, y, 3)
    assert not np.array_equal(decayed.predict(x), m.predict(x))


# --- refusals ---------------------------------------------------------------

def test_sample_weight_is_refused_after_the_argument_checks():
    x, y = small_problem()
    text = "^sample_weight is not used by multiclass training; use class_weights$"
    m = model()
    with pytest.raises(ValueError, match=r"^sample_weight length \(3\) must equal n_rows"):
        m.fit(x, y, 2, sample_weight=np.ones(3))
    with pytest.raises(ValueError, match=text):
        m.fit(x, y, 2, sample_weight=np.ones(len(y)))
    with pytest.raises(ValueError, match=text):
        m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 2, sample_weight=np.ones(len(y)))
    assert m.n_trees() == 0


def test_starting_scores_hold_k_values_per_row():
    x, y = small_problem()
    m = model()
    with pytest.raises(ValueError, match=r"^init_score length \(800\) must equal expected length \(4000\)$"):
        m.fit(x, y, 2, init_score=np.zeros(800))
    # Zero starting margins instead of the base scores.
    m.fit(x, y, 0, init_score=np.zeros(4000))
    assert m.n_classes() == 5
    # An absurd label is refused for its class count before any length is
    # computed from it.
    with pytest.raises(ValueError, match=r"^multiclass label 1e\+30 at row 0 implies more than 2\^64 - 1 "
                                         r"classes, more than the 800 training rows$"):
        m.fit(x, np.full(len(y), 1e30), 2, init_score=np.zeros(800))


def test_a_label_no_matrix_can_hold_is_refused():
    x, y = small_problem()
    y = y.copy()
    # Past the 800 rows: refused for its class count, whatever memory holds.
    for label in (1e300, 1e12):
        y[3] = label
        for fit in (lambda m: m.fit(x, y, 2),
                    lambda m: m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=BINS), 2)):
            with pytest.raises(ValueError, match=r"^multiclass label .* at row 3 implies .* classes, more than "
                                                 r"the 800 training rows$"):
                fit(model())
    # 60,000 x 60,000 margins: within the rows, representable, not allocatable.
    n = 60_000
    big_x = np.repeat(x, n // len(x), axis=0)
    big_y = np.repeat(y % 5, n // len(y))
    big_y[3] = n - 1
    with pytest.raises(MemoryError):
        model().fit(big_x, big_y, 2)


# --- model file, reproducibility --------------------------------------------

@pytest.mark.parametrize("kw", [{}, {"n_trees_per_round": 2, "ordered_boost": True},
                                {"n_refine": 1, "leaf_linear": True}])
def test_round_trip_keeps_predictions_and_inspection(tmp_path, kw):
    x, y = small_problem()
    m = model(**kw)
    m.fit(x[:600], y[:600], 4, eval_x=x[600:], eval_y=y[600:])
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = korvane.KorvaneModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    for name in ("tree_info", "n_classes", "n_trees", "best_tree_count", "val_loss_history",
                 "feature_split_counts", "tree_weights", "task_name"):
        assert getattr(loaded, name)() == getattr(m, name)(), name
    doc = json.loads(open(path).read())["model"]
    assert doc["n_classes"] == 5
    assert doc["multiclass_trees_per_class"] == kw.get("n_trees_per_round", 1)
    assert doc["multiclass_tree_lr_scale"] == 1.0
    assert len(doc["class_base_scores"]) == 5
    if kw.get("leaf_linear"):
        assert any(any(v != 0.0 for v in t["ramp_slopes"]) for t in doc["trees"])


def test_a_loaded_model_with_prob_avg_refits(tmp_path):
    x, y = small_problem()
    path = tmp_path / "m.json"
    m = model(ordered_boost=True)
    m.fit(x, y, 2)
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["prob_avg"] = True
    path.write_text(json.dumps(doc))
    loaded = korvane.KorvaneModel.load_model(str(path))
    loaded.fit(x, y, 3)
    # With one tree per class its only effect is that no count shrink applies.
    unshrunk = model()
    unshrunk.fit(x, y, 3)
    np.testing.assert_array_equal(loaded.predict(x), unshrunk.predict(x))
    doc["model"]["n_trees_per_round"] = 2
    path.write_text(json.dumps(doc))
    loaded = korvane.KorvaneModel.load_model(str(path))
    with pytest.raises(ValueError, match="^prob_avg with n_trees_per_round >= 2 needs multi_output_tree$"):
        loaded.fit(x, y, 3)


def test_same_seed_is_bit_identical_and_fit_equals_fit_binned():
    x, y = small_problem()
    kw = dict(seed=9, n_trees_per_round=2, ncl_lambda=0.3, refine_every=2, n_refine=1, leaf_linear=True,
              random_strength=0.5)
    a, b, c = model(**kw), model(**kw), model(**kw)
    a.fit(x[:600], y[:600], 5, eval_x=x[600:], eval_y=y[600:])
    b.fit(x[:600], y[:600], 5, eval_x=x[600:], eval_y=y[600:])
    c.fit_binned(korvane.KorvaneDataset(x[:600], y[:600], num_bins=BINS, eval_x=x[600:], eval_y=y[600:]), 5)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    np.testing.assert_array_equal(a.predict(x), c.predict(x))
    assert a.val_loss_history() == c.val_loss_history()
    other = model(**dict(kw, seed=10))
    other.fit(x[:600], y[:600], 5)
    assert not np.array_equal(other.predict(x), a.predict(x))


def test_one_cpu_and_all_cpus_give_identical_models():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(11)
        x = rng.normal(size=(20000, 6)); y = np.floor(np.clip(x[:, 0] - x[:, 1] + rng.normal(size=20000) + 2, 0, 3.99))
        m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=5, learning_rate=0.3, seed=4,
                                 n_trees_per_round=2, ncl_lambda=0.2, refine_every=3, n_refine=1, leaf_linear=True)
        m.fit(x, y, 6, eval_x=x[:5000], eval_y=y[:5000])
        print([v.hex() for v in m.val_loss_history()], m.tree_info(), m.predict(x[:2000]).tobytes().hex())
    """
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert pinned.count(b"0x") == 6
    assert pinned == free


CAT = [False] * 5 + [True]

# Settings a round with one tree per class can take; each is fitted as is
# (the classes' trees grow side by side) and with a leaf shrinkage by the
# ensemble that never acts (more trees needed than the fit makes) but keeps
# every class tree on the one-after-another road.
SIDE_BY_SIDE = [
    dict(),
    dict(subsample_rate=0.6, colsample_bytree=0.5),
    dict(use_bootstrap=True, subsample_rate=0.8, extra_trees=True, colsample_bylevel=0.7),
    dict(honest=True, honest_fraction=0.0, subsample_rate=0.7, n_refine=1, refine_every=2),
    dict(honest=True, leaf_median=True),
    dict(grow_policy="leafwise", max_leaves=6, label_smooth=0.1, class_weights=[1.0, 2.0, 0.5, 1.5]),
    dict(grow_policy="oblivious", cat_lookup_smooth=2.0, cat_features=CAT),
    dict(adaptive_leaf_experts=True, cat_lookup_smooth=2.0, cat_features=CAT, stein_leaves=True),
    dict(main_effect_interval=2, hierarchical_shrinkage=1.0, sign_confidence_gamma=0.5),
    dict(ordered_boost=True, leaf_linear=True, max_delta_step=0.3),
]


@pytest.mark.parametrize("kw", SIDE_BY_SIDE, ids=lambda kw: ",".join(kw) or "default")
def test_class_trees_side_by_side_match_the_trees_one_after_another(kw):
    rng = np.random.default_rng(21)
    n = 12000
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 7, size=n)
    y = np.floor(np.clip(x[:, 0] - x[:, 1] + 0.3 * x[:, 5] + rng.normal(size=n) + 2, 0, 3.99))
    ex, ey = x[:2000] + 0.3 * rng.normal(size=(2000, 6)), y[:2000]

    def fitted(**extra):
        m = model(learning_rate=0.3, seed=5, num_bins=64, max_depth=4, **dict(kw, **extra))
        m.fit(x, y, 5, eval_x=ex, eval_y=ey)
        return m

    side = fitted()
    serial = fitted(leaf_eb=True, leaf_eb_min_trees=10**6)
    assert side.n_trees() == serial.n_trees() == 20
    assert side.val_loss_history() == serial.val_loss_history()
    assert side.tree_weights() == serial.tree_weights()
    assert side.predict(x).tobytes() == serial.predict(x).tobytes()


def test_class_trees_side_by_side_do_not_depend_on_the_thread_count():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    code = """
        rng = np.random.default_rng(12)
        x = rng.normal(size=(30000, 8))
        y = np.floor(np.clip(x[:, 0] - x[:, 1] * x[:, 2] + rng.normal(size=30000) + 2.5, 0, 4.99))
        for kw in (dict(), dict(subsample_rate=0.7, colsample_bytree=0.6, grow_policy="leafwise"), dict(honest=True)):
            m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=5, learning_rate=0.3, seed=4, **kw)
            m.fit(x, y, 4, eval_x=x[:5000], eval_y=y[:5000])
            print([v.hex() for v in m.val_loss_history()], m.predict(x[:3000]).tobytes().hex())
    """
    pinned = run_python(code, taskset="0").stdout
    free = run_python(code).stdout
    assert pinned.count(b"\n") == 3
    assert pinned == free
