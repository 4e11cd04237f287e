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


def regression_data(n=600):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 4))
    y = 150 + 20 * x[:, 0] - 15 * x[:, 1] + 10 * np.sin(2 * x[:, 2]) + 5 * rng.normal(size=n)
    return x, y


def binary_data(n=600):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(n, 4))
    return x, (x[:, 0] - x[:, 1] + 0.5 * rng.normal(size=n) > 0.3).astype(np.float64)


def holdout_loss(task, y, out):
    out = np.asarray(out)
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-out)), 1e-12, 1 - 1e-12)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    return float(np.sqrt(np.mean((y - out) ** 2)))



CORRECTIVE = [
    dict(corrective_block_refit=True),
    dict(corrective_block_refit=True, corrective_blocks=4, corrective_lambda=10.0, corrective_blend=0.5),
    dict(corrective_block_refit=True, corrective_audit_fraction=0.2),
]


# The refit's ridge pulls the block weights toward 0 ("regression") or 1
# ("binary"); trees that carry the level of a far start would lose it with
# the structure. Each fit (with an evaluation set, which the refit audits)
# must end where the fit started at the level ends.
@pytest.mark.parametrize("settings", CORRECTIVE, ids=["default", "4_blocks_lambda_10_blend_half", "audit"])
@pytest.mark.parametrize("task,offsets", [("regression", (-150.0,)), ("binary", (-2.0, 2.0))])
def test_corrective_refit_from_far_start(task, offsets, settings):
    x, y = regression_data() if task == "regression" else binary_data()
    tr, ev, te = slice(0, 360), slice(360, 480), slice(480, None)
    level = y[tr].mean() if task == "regression" else np.log(y[tr].mean() / (1 - y[tr].mean()))
    mean_loss = holdout_loss(task, y[te], np.full(len(y[te]), level))

    def fit_from(start):
        m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, max_depth=3, **settings)
        m.fit(x[tr], y[tr], 150, eval_x=x[ev], eval_y=y[ev], init_score=np.full(360, start),
              eval_init_score=np.full(120, start))
        return holdout_loss(task, y[te], m.predict(x[te], init_score=np.full(len(y[te]), start)))

    at_level = fit_from(level)
    assert at_level < 0.7 * mean_loss
    for off in offsets:
        far = fit_from(level + off)
        assert far < 1.1 * at_level, (off, far, at_level, mean_loss)
