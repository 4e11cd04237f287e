"""Derived features seen the same way by the rounds and by prediction: the
evaluation loss the rounds record is the loss of the finished model's
predictions on the same rows, and prediction routes the training rows to the
leaves the rounds put them in."""
import numpy as np
import pytest

import korvane
from model_files import load, saved

LEAF = 0xFFFFFFFF
SETTINGS = {
    "jit_ltso_enabled": dict(jit_ltso_enabled=True),
    "auto_interactions": dict(auto_interactions=True),
    "auto_cat_interactions": dict(auto_cat_interactions=True),
    "cat_fold_evidence": dict(cat_fold_evidence=True),
    "ordered_ctr": dict(ordered_ctr=True),
}
# Settings only a model file switches on.
FILE_ONLY = {"ordered_ctr"}


def numeric_rows(n, seed):
    """A ratio signal over five numeric columns, a few inputs missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 1] = rng.uniform(0.2, 3.0, n)
    y = x[:, 0] / x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=n)
    x[rng.random(n) < 0.06, 0] = np.nan
    return x, y


def categorical_rows(n, seed, levels=40):
    """Three numeric columns and codes of 5 and `levels` levels (the last
    two columns); a binary label."""
    rng = np.random.default_rng(seed)
    effects = np.random.default_rng(99).normal(scale=0.7, size=(2, max(levels, 5) + 10))
    num = rng.normal(size=(n, 3))
    small = rng.integers(0, 5, n)
    big = np.minimum(rng.geometric(0.08, n) - 1, levels - 1)
    logit = num[:, 0] - 0.5 * num[:, 1] * num[:, 2] + effects[0, small] + effects[1, big]
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.float64)
    return np.column_stack([num, small, big]).astype(np.float64), y


@pytest.fixture(scope="module")
def sets():
    xn, yn = numeric_rows(900, 1)
    en, fn = numeric_rows(300, 2)
    xc, yc = categorical_rows(900, 3)
    ec, fc = categorical_rows(300, 4)
    # Codes no training row had: they must take the path the missing
    # values of their column take, in the rounds and in prediction alike.
    ec[:6, 4] = [57.0, 58.0, 59.0, 57.0, 60.0, 61.0]
    return {"numeric": ("regression", xn, yn, en, fn, {}),
            "categorical": ("binary", xc, yc, ec, fc, dict(cat_features=[False] * 3 + [True] * 2))}


def loss(task, y, out):
    if task == "binary":
        p = np.clip(1 / (1 + np.exp(-out)), 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    return float(np.mean((y - out) ** 2))


@pytest.mark.parametrize("data", ["numeric", "categorical"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_last_history_entry_is_the_models_evaluation_loss(sets, tmp_path, setting, data):
    task, x, y, ex, ey, cat = sets[data]
    if setting in FILE_ONLY:
        m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, **cat)
        m.fit(x, y, 1)
        doc = saved(m, tmp_path)
        doc["model"].update(SETTINGS[setting])
        m = load(doc, tmp_path)
    else:
        m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, **cat, **SETTINGS[setting])
    m.fit(x, y, 40, eval_x=ex, eval_y=ey)
    history = m.val_loss_history()
    assert len(history) == 40
    for r in (1, 40):
        assert history[r - 1] == pytest.approx(loss(task, ey, np.asarray(m.predict_truncated(ex, r))),
                                               abs=1e-9, rel=0)
    assert history[-1] == pytest.approx(loss(task, ey, np.asarray(m.predict(ex))), abs=1e-9, rel=0)


@pytest.mark.parametrize("data", ["numeric", "categorical"])
@pytest.mark.parametrize("evaluation", ["eval set", "holdout"])
def test_prediction_routes_training_rows_to_the_leaves_they_trained(sets, tmp_path, data, evaluation):
    # Every leaf's training row count is the number of training rows that
    # prediction's walk brings there: the rows kept the bins they trained on
    # (a row whose formula input is missing is missing in both).
    task, x, y, ex, ey, cat = sets[data]
    m = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, jit_ltso_enabled=True, **cat)
    if evaluation == "eval set":
        m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    else:
        m.fit(x, y, 15)
    doc = saved(m, tmp_path)["model"]
    assert doc["binned"]["virtual_defs"], "the search accepted no formula"
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(y), -1)
    for t, tree in enumerate(doc["trees"]):
        reached = np.bincount(leaves[:, t], minlength=len(tree["node_count"]))
        for node, feature in enumerate(tree["split_features"]):
            if feature == LEAF:
                assert reached[node] == tree["node_count"][node], (t, node)


def test_search_on_evaluation_rows_with_missing_inputs_fits_what_it_predicts(sets):
    # The training rows as evaluation rows: their recorded loss is what the
    # model predicts for them, and no worse than without the formulas by far
    # (a missing input read as 0 in training sent those rows astray).
    task, x, y, _, _, _ = sets["numeric"]
    on = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7, jit_ltso_enabled=True)
    on.fit(x, y, 30, eval_x=x, eval_y=y)
    off = korvane.KorvaneModel(task=task, learning_rate=0.1, seed=7)
    off.fit(x, y, 30, eval_x=x, eval_y=y)
    fitted = loss(task, y, np.asarray(on.predict(x)))
    assert on.val_loss_history()[-1] == pytest.approx(fitted, abs=1e-9, rel=0)
    assert fitted < 1.2 * off.val_loss_history()[-1]
