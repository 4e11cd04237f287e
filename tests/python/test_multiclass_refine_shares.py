"""The weak-split pruning after the multiclass refinement passes, with
several trees a round: each of a round's T trees holds 1/T of its Newton
values, so the test reads its splits at a whole step, as the single-output
rounds do; read at face value it collapsed most of them and the passes left
the training loss far above where the rounds had it."""
import numpy as np
import pytest

import korvane

K = 3


def three_classes(n, seed):
    """Three classes along a line, a little label noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    z = np.outer(x[:, 0] + 0.5 * x[:, 1], [-8.0, 0.0, 8.0]) + 0.25 * rng.gumbel(size=(n, K))
    return x, z.argmax(axis=1).astype(np.float64)


def train_loss(x, y, **kw):
    m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, **kw)
    m.fit(x, y, 60)
    z = np.asarray(m.predict(x)).reshape(len(y), K)
    z -= z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


TREES = [dict(n_trees_per_round=2), dict(n_trees_per_round=4), dict(multi_output_tree=True, n_trees_per_round=2),
         dict(multi_output_tree=True, n_trees_per_round=4),
         dict(multi_output_tree=True, n_trees_per_round=4, ncl_lambda=0.5)]


@pytest.mark.parametrize("rows", [99, 600])
@pytest.mark.parametrize("kw", TREES, ids=["2 class trees", "4 class trees", "2 vector-leaf trees",
                                           "4 vector-leaf trees", "4 vector-leaf trees, ncl"])
def test_refinement_with_several_trees_a_round_keeps_the_fit(kw, rows):
    x, y = three_classes(rows, seed=rows)
    grown = train_loss(x, y, **kw)
    refined = train_loss(x, y, n_refine=2, **kw)
    assert refined <= grown
