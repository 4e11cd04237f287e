"""Fold-ordered multiclass boosting and confused-pair rounds: the on/off
rule, one-leaf trees against NumPy computations written from the rules
(with the dealing of rows into folds taken from the generator's own
definition), the KVN_DEBUG_FOB lines, a planted signal, the model file and
reproducibility on one CPU."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from rng_reference import dealt_parts
from test_multiclass import LABELS, X_ONE, base_scores, classes_of, log_loss, margins, model, planted, softmax

LR, LAM = 0.3, 1.0


def leaf_value(g, h):
    """The value of a one-leaf tree grown on all n rows."""
    return -g.sum() / (h.sum() + LAM + LAM / math.sqrt(len(g)))


def confused_pair(P, lab):
    """The pair whose rows give each other the most mean probability."""
    k = P.shape[1]
    counts = np.full(k, 1e-12)
    confusion = np.zeros((k, k))
    for i, c in enumerate(lab):
        counts[c] += 1
        confusion[c] += P[i]
        confusion[c, c] -= P[i, c]
    best, pair = -np.inf, (0, 1)
    for a in range(k):
        for b in range(a + 1, k):
            score = confusion[a, b] / max(counts[a], 1) + confusion[b, a] / max(counts[b], 1)
            if score > best:
                best, pair = score, (a, b)
    return pair


def pair_grad_hess(P, lab, a, b):
    ta, tb = (lab == a).astype(float), (lab == b).astype(float)
    g = (P[:, a] - ta) - (P[:, b] - tb)
    return g, np.maximum((P[:, a] + P[:, b]) - (P[:, a] - P[:, b]) ** 2, 1e-16)


def fold_ordered_reference(y, rounds, folds, seed=0, trees=1, pair=False):
    """Fold-ordered rounds of one-leaf trees, per class or (pair) one tree
    added to class a and subtracted from class b. The pair is chosen on the
    own-fold probabilities; the leaves and the training margins follow the
    training margins' probabilities; at the end of a round every fold's
    track takes the round's trees with leaves from the other folds' rows,
    at the gradients of its own softmax. Returns the prediction margins (one
    row) and the divergence lines of rounds 0-2, one per tree that moved
    class 0, taken when the round ends."""
    lab = classes_of(y)
    n, k = len(y), lab.max() + 1
    base = base_scores(y)
    onehot = (lab[:, None] == np.arange(k)).astype(float)
    fold = np.array(dealt_parts(n, folds, seed + 77177))
    S = np.tile(base, (n, 1))
    tracks = np.tile(S, (folds, 1, 1))
    s = 1.0 / trees if trees >= 2 else 1.0
    prediction, divergences = base.copy(), []

    def class_grad_hess(P, c):
        return P[:, c] - onehot[:, c], np.maximum(P[:, c] * (1 - P[:, c]), 1e-16)

    def add_tree(g, h, c, sign):
        G, H = g.sum(), h.sum()
        prediction[c] += sign * LR * leaf_value(g, h) * s
        S[:, c] += sign * LR * (-(G - g) / (LAM + (H - h)) * s)

    def cross_fit(p, g, h, c, sign):
        out = fold != p
        G, H = g[out].sum(), h[out].sum()
        if H > 1e-10 and LAM + H > 1e-10:
            tracks[p, :, c] -= sign * LR * s * G / (LAM + H)

    for r in range(rounds):
        own, plain = softmax(tracks[fold, np.arange(n)]), softmax(S)
        start = tracks.copy()
        if pair:
            a, b = confused_pair(own, lab)
            g, h = pair_grad_hess(plain, lab, a, b)
            add_tree(g, h, a, 1.0)
            add_tree(g, h, b, -1.0)
            for p in range(folds):
                gp, hp = pair_grad_hess(softmax(start[p]), lab, a, b)
                cross_fit(p, gp, hp, a, 1.0)
                cross_fit(p, gp, hp, b, -1.0)
            moved_zero = 1 if a == 0 else 0
        else:
            for c in range(k):
                g, h = class_grad_hess(plain, c)
                for _ in range(trees):
                    add_tree(g, h, c, 1.0)
            for p in range(folds):
                P = softmax(start[p])
                for c in range(k):
                    gp, hp = class_grad_hess(P, c)
                    for _ in range(trees):
                        cross_fit(p, gp, hp, c, 1.0)
            moved_zero = trees
        if r < 3:
            d = np.abs(tracks[fold, np.arange(n), 0] - S[:, 0]).sum()
            divergences += [(r, d)] * moved_zero
    return prediction, divergences


def fits(x, y):
    """Both training entry points."""
    return [lambda m, rounds: m.fit(x, y, rounds),
            lambda m, rounds: m.fit_binned(korvane.KorvaneDataset(x, y, num_bins=32), rounds)]


# --- fold-ordered boosting -----------------------------------------------------

@pytest.mark.parametrize("trees", [1, 2])
def test_fold_ordered_needs_four_rows_per_fold(trees):
    kw = dict(max_depth=0, learning_rate=LR, lambda_reg=LAM, n_trees_per_round=trees, seed=5)
    for fit in fits(X_ONE[:11], LABELS[:11]):
        off, plain = model(fold_ordered=3, **kw), model(**kw)
        fit(off, 3)
        fit(plain, 3)
        assert off.predict(X_ONE).tobytes() == plain.predict(X_ONE).tobytes()
    # On 12 rows it is on, but the tracks only steer splits: one-leaf trees
    # take their leaves from the training margins, as the plain rounds do.
    prediction, _ = fold_ordered_reference(LABELS, 3, 3, seed=5, trees=trees)
    for fit in fits(X_ONE, LABELS):
        on, plain = model(fold_ordered=3, **kw), model(**kw)
        fit(on, 3)
        fit(plain, 3)
        np.testing.assert_allclose(margins(on, X_ONE[:1])[0], prediction, rtol=1e-10, atol=1e-13)
        np.testing.assert_allclose(on.predict(X_ONE), plain.predict(X_ONE), rtol=1e-12, atol=1e-14)
        assert on.n_trees() == 3 * 3 * trees


def test_fold_ordered_learns_a_planted_signal():
    x, y, _ = planted(3000, 0)
    ex, ey, _ = planted(2000, 1)
    kw = dict(max_depth=4, learning_rate=0.1, seed=3)
    folded, again, plain = model(fold_ordered=4, **kw), model(fold_ordered=4, **kw), model(**kw)
    for m in (folded, again, plain):
        m.fit(x, y, 60)
    loss, plain_loss = log_loss(ey, margins(folded, ex)), log_loss(ey, margins(plain, ex))
    assert not np.array_equal(folded.predict(ex), plain.predict(ex))
    assert loss < 0.6 * math.log(5)
    assert loss < plain_loss * 1.1
    assert folded.predict(ex).tobytes() == again.predict(ex).tobytes()


@pytest.mark.parametrize("kw", [{"fold_ordered": 2}, {"fold_ordered": 4},
                                {"fold_ordered": 3, "n_trees_per_round": 2},
                                {"fold_ordered": 3, "multiclass_pair_sequence": True}])
def test_fold_tracks_do_not_drift_apart(kw):
    # 600 rows at learning rate 0.3: tracks that moved only by the other
    # folds' trees drifted apart, with test log losses of 12 to 170.
    x, y, _ = planted(600, 0)
    ex, ey, _ = planted(2000, 1)
    base = dict(max_depth=3, learning_rate=0.3, seed=3,
                **{k: v for k, v in kw.items() if k != "fold_ordered"})
    folded, plain = model(fold_ordered=kw["fold_ordered"], **base), model(**base)
    for m in (folded, plain):
        m.fit(x, y, 60)
    assert log_loss(ey, margins(folded, ex)) < 1.1 * log_loss(ey, margins(plain, ex))
    assert log_loss(y, margins(folded, x)) < 3 * log_loss(y, margins(plain, x)) + 0.1


# --- KVN_DEBUG_FOB lines ----------------------------------------------------

LINES_SCRIPT = """
import sys, numpy as np, korvane
n, trees, rounds, pair = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "pair"
y = np.array([0, 2.2, 1.9, -1, np.nan, 1, 2, 0.5, 2, 1, 0, 2])[:n]
m = korvane.KorvaneModel(task="multiclass", num_bins=32, max_depth=0, learning_rate=0.3, lambda_reg=1.0,
                         fold_ordered=3, n_trees_per_round=trees, seed=5, multiclass_pair_sequence=pair)
m.fit(np.arange(n, dtype=float).reshape(-1, 1), y, rounds)
"""


def stderr_of(env_value, n, trees, rounds, pair=False):
    env = {k: v for k, v in os.environb.items() if k != b"KVN_DEBUG_FOB"}
    if env_value is not None:
        env[b"KVN_DEBUG_FOB"] = env_value
    out = subprocess.run([sys.executable, "-c", LINES_SCRIPT, str(n), str(trees), str(rounds),
                          "pair" if pair else "class"],
                         capture_output=True, check=True, env=env)
    return out.stderr


def decision(n, on):
    return (f"[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows={n} -> "
            f"use_fob={'true' if on else 'false'} fob_f={3 if on else 0}\n").encode()


def divergence_lines(trees, rounds, pair=False):
    _, divergences = fold_ordered_reference(LABELS, rounds, 3, seed=5, trees=trees, pair=pair)
    return b"".join(f"[fob-debug] round={r} k=0 track-divergence={d:.6f}\n".encode() for r, d in divergences)


@pytest.mark.parametrize("what,env_value,n,trees,expected", [
    ("unset", None, 12, 1, lambda: b""),
    ("invalid bytes", b"\xff\xfe", 12, 1, lambda: b""),
    ("empty value", b"", 12, 1, lambda: decision(12, True) + divergence_lines(1, 5)),
    ("any text, one tree per class", b"yes", 12, 1, lambda: decision(12, True) + divergence_lines(1, 5)),
    ("two trees per class", b"1", 12, 2, lambda: decision(12, True) + divergence_lines(2, 5)),
    ("off by size", b"1", 11, 1, lambda: decision(11, False)),
])
def test_debug_lines_byte_for_byte(what, env_value, n, trees, expected):
    err = stderr_of(env_value, n, trees, 5)
    assert err == expected()
    if env_value not in (None, b"\xff\xfe") and n == 12:
        # Rounds 0, 1 and 2 only: one line per class-0 tree.
        assert err.count(b"track-divergence") == 3 * trees
        assert b"round=3" not in err


def test_pair_rounds_write_divergence_lines_when_the_pair_holds_class_0():
    err = stderr_of(b"", 12, 1, 5, pair=True)
    expected = divergence_lines(1, 5, pair=True)
    assert err == decision(12, True) + expected
    assert expected.count(b"round=") >= 1


# --- confused-pair rounds ----------------------------------------------------------

def stored_values(m, tmp_path):
    path = str(tmp_path / "pair.json")
    m.save_model(path)
    return [t["values"] for t in json.loads(open(path).read())["model"]["trees"]]


def pair_reference(y, base):
    """The first pair round from the base margins: the pair and the one-leaf
    value of its gradients."""
    lab = classes_of(y)
    P = softmax(np.tile(base, (len(y), 1)))
    a, b = confused_pair(P, lab)
    return (a, b), leaf_value(*pair_grad_hess(P, lab, a, b))


@pytest.mark.parametrize("labels,pair", [
    (np.array([0, 1, 1, 0, 1, 0, 0, 1, 1]), (0, 1)),
    # Classes 1 and 3 hold most rows, so they are the most probable and the
    # most confused.
    (np.array([1, 3, 1, 3, 3, 1, 0, 2, 1, 3, 3, 1, 2, 1]), (1, 3)),
])
def test_pair_round_with_one_leaf_trees(tmp_path, labels, pair):
    y = labels.astype(float)
    x = np.arange(len(y), dtype=float).reshape(-1, 1)
    m = model(max_depth=0, learning_rate=LR, lambda_reg=LAM, multiclass_pair_sequence=True)
    m.fit(x, y, 1)
    expected_pair, v = pair_reference(y, base_scores(y))
    assert expected_pair == pair
    k = len(base_scores(y))
    values = stored_values(m, tmp_path)
    assert len(values) == k
    a, b = pair
    for c in range(k):
        want = v if c == a else (-v if c == b else 0.0)
        assert values[c] == [pytest.approx(want, rel=1e-12)], c
    prediction = base_scores(y)
    prediction[a] += LR * v
    prediction[b] -= LR * v
    np.testing.assert_allclose(margins(m, x[:1])[0], prediction, rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("kw", [{"n_trees_per_round": 2}, {"honest": True}])
def test_pair_sequence_off_takes_the_per_class_path(kw):
    x, y, _ = planted(600, 2)
    a = model(multiclass_pair_sequence=True, seed=1, **kw)
    b = model(seed=1, **kw)
    a.fit(x, y, 3)
    b.fit(x, y, 3)
    assert a.predict(x).tobytes() == b.predict(x).tobytes()
    assert a.n_trees() == 3 * 5 * kw.get("n_trees_per_round", 1)


def test_pair_rounds_move_the_fold_tracks(tmp_path):
    # Without the tracks moving, every round would fit the same pair on the
    # same gradients and store the same tree.
    m = model(max_depth=0, learning_rate=LR, lambda_reg=LAM, multiclass_pair_sequence=True, fold_ordered=3, seed=5)
    m.fit(X_ONE, LABELS, 4)
    prediction, _ = fold_ordered_reference(LABELS, 4, 3, seed=5, pair=True)
    np.testing.assert_allclose(margins(m, X_ONE[:1])[0], prediction, rtol=1e-10, atol=1e-13)
    values = stored_values(m, tmp_path)
    k = m.n_classes()
    rounds = [tuple(tuple(v) for v in values[r * k:(r + 1) * k]) for r in range(4)]
    assert len(set(rounds)) == 4


def test_pair_sequence_learns_a_planted_signal():
    x, y, _ = planted(3000, 0)
    ex, ey, _ = planted(2000, 1)
    m = model(max_depth=4, learning_rate=0.3, seed=3, multiclass_pair_sequence=True)
    m.fit(x, y, 80, eval_x=ex, eval_y=ey)
    assert m.n_trees() == 80 * 5
    loss = log_loss(ey, margins(m, ex))
    assert loss < 0.7 * math.log(5)
    history = m.val_loss_history()
    assert history[-1] < history[0]
    # The evaluation margins moved class a up and class b down exactly as
    # the stored trees predict.
    assert history[-1] == pytest.approx(loss, rel=1e-12)


# --- model file, one CPU -------------------------------------------------------

@pytest.mark.parametrize("kw", [{"multiclass_pair_sequence": True}, {"fold_ordered": 4},
                                {"fold_ordered": 4, "multiclass_pair_sequence": True}])
def test_round_trip_keeps_predictions(tmp_path, kw):
    x, y, _ = planted(800, 4)
    m = model(seed=2, **kw)
    m.fit(x[:600], y[:600], 5, eval_x=x[600:], eval_y=y[600:])
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = korvane.KorvaneModel.load_model(path)
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()
    assert loaded.tree_info() == m.tree_info()
    doc = json.loads(open(path).read())["model"]
    assert doc["multiclass_trees_per_class"] == 1 and doc["multiclass_tree_lr_scale"] == 1.0


CPU_SCRIPT = """
import numpy as np, korvane
rng = np.random.default_rng(11)
x = rng.normal(size=(20000, 6)); y = np.floor(np.clip(x[:, 0] - x[:, 1] + rng.normal(size=20000) + 2, 0, 3.99))
out = []
for kw in ({"fold_ordered": 4, "n_trees_per_round": 2}, {"multiclass_pair_sequence": True, "fold_ordered": 3}):
    m = korvane.KorvaneModel(task="multiclass", num_bins=64, max_depth=5, learning_rate=0.3, seed=4, **kw)
    m.fit(x, y, 5, eval_x=x[:5000], eval_y=y[:5000])
    out.append(([v.hex() for v in m.val_loss_history()], m.tree_info(), m.predict(x[:2000]).tobytes().hex()))
print(out)
"""


def test_one_cpu_and_all_cpus_give_identical_models():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs")
    run = [sys.executable, "-c", textwrap.dedent(CPU_SCRIPT)]
    pinned = subprocess.run(["taskset", "-c", "0"] + run, capture_output=True, check=True).stdout
    free = subprocess.run(run, capture_output=True, check=True).stdout
    assert pinned.count(b"0x") == 10
    assert pinned == free
