"""Step caps and the corrective block refit from a caller's starting
margins off the labels' level: a fit started there must learn the level and
end near where a start at the level ends, never worse than the prior."""
import numpy as np
import pytest
from sklearn.datasets import load_iris

import korvane


def softmax_log_loss(y, margins, k):
    z = np.asarray(margins).reshape(len(y), k)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())


@pytest.fixture(scope="module")
def iris():
    x, y = load_iris(return_X_y=True)
    return x, y.astype(np.float64)


# Multiclass: a class started far below its level has tiny hessians, so
# its Newton steps are far beyond the cap. The training margins must move by
# the capped steps the model keeps, or they run ahead of it and the model's
# loss grows with the rounds.
@pytest.mark.parametrize("multi_output", [False, True])
@pytest.mark.parametrize("settings", [dict(max_delta_step=0.5), dict(newton_decrement_cap=1.0),
                                      dict(max_delta_step=0.5, n_trees_per_round=2)],
                         ids=["max_delta_step", "newton_decrement_cap", "max_delta_step_two_trees"])
def test_multiclass_step_caps_recover_from_far_start(iris, settings, multi_output):
    x, y = iris
    k = 3
    prior = np.log(np.bincount(y.astype(int)) / len(y))
    prior_loss = softmax_log_loss(y, np.tile(prior, len(y)), k)
    off = prior + 2.0 * (1 - 2 * (np.arange(k) % 2))  # +2, -2, +2
    losses = {}
    for label, start in [("level", prior), ("far", off)]:
        init = np.tile(start, len(y))
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.1, seed=7, max_depth=3,
                                 multi_output_tree=multi_output, **settings)
        m.fit(x, y, 300, init_score=init)
        losses[label] = softmax_log_loss(y, m.predict(x, init_score=init), k)
    assert losses["far"] < 0.25 * prior_loss, losses
    assert losses["far"] < 2.0 * losses["level"] + 0.05, losses
