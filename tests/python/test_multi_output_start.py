"""Multi-output multiclass trees from starting margins off the classes'
level: every class of a shared leaf steps by its own Newton value, and where
a class's probabilities are tiny that step jumped far past the leaf's
optimum, round after round; and guarded, the first rounds' shared leaves
spent themselves on the one per-class shift, the structures grown meanwhile
splitting on where the start was wrong: from the down-up start the fit
stalled near 1.05 against the per-class trees' 0.78. The rounds now start
from the margins moved to their class levels, which the first trees take at
the end. Per-class trees learn from the same start; the multi-output ones
must too, on every route that grows shared structures."""
import numpy as np
import pytest

import korvane
from class_starts import STARTS, classes, fit_log_loss, level_offsets, prior_log_loss


def log_loss(z, y):
    z = np.asarray(z).reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-logp[np.arange(len(y)), y.astype(int)].mean())

ROUTES = {
    "depthwise": dict(),
    "oblivious": dict(grow_policy="oblivious"),
    "two trees": dict(n_trees_per_round=2, subsample_rate=0.7),
    "oblivious, two trees": dict(grow_policy="oblivious", n_trees_per_round=2, subsample_rate=0.7),
    "ordered buckets": dict(ordered_boost=True),
    "trimmed leaves": dict(leaf_trim_pct=0.1),
}


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_multi_output_from_off_the_level_learns_as_per_class_trees_do(route, start):
    settings = tuple(sorted(ROUTES[route].items()))
    multi = fit_log_loss(STARTS[start], settings + (("multi_output_tree", True),))
    per_class = fit_log_loss(STARTS[start], settings)
    assert multi <= 1.3 * per_class, (multi, per_class)


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_multi_output_from_off_the_level_beats_the_prior(route, start):
    multi = fit_log_loss(STARTS[start], tuple(sorted(ROUTES[route].items())) + (("multi_output_tree", True),))
    assert multi < prior_log_loss(), (multi, prior_log_loss())


def test_the_guard_leaves_ordinary_fits_alone():
    # A step that lowers its leaf's loss stands as the tree made it: without
    # a start the shrunk and the plain rounds agree, and fitting from the
    # classes' own level ends where the fit without a start ends.
    level = level_offsets()
    for settings in [(("multi_output_tree", True),), (("grow_policy", "oblivious"), ("multi_output_tree", True))]:
        assert abs(fit_log_loss(level, settings) - fit_log_loss(None, settings)) < 0.05 * fit_log_loss(None, settings)


# Settings that act on a multi-output round's class leaves, each from every
# start: experts with a MAD clip ended at 1.75 and 2.61 from +-2 and -+2 on
# five classes (1.02 at the level, prior 1.61), coupled leaves worse than
# the prior from an alternating start on six.
LEAF_SETTINGS = {
    "experts, MAD clip 3": dict(adaptive_leaf_experts=True, leaf_mad_clip=3.0),
    "coupled leaves": dict(multiclass_coupled_leaves=True),
    "leaf_eb": dict(leaf_eb=True),
    "ncl, two trees": dict(ncl_lambda=0.5, n_trees_per_round=2),
}


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("name", list(LEAF_SETTINGS))
def test_multi_output_leaf_settings_from_off_the_level(name, start):
    settings = tuple(sorted({**LEAF_SETTINGS[name], "multi_output_tree": True}.items()))
    far = fit_log_loss(STARTS[start], settings)
    at_level = fit_log_loss(level_offsets(), settings)
    assert far < prior_log_loss(), (far, prior_log_loss())
    assert far <= 1.3 * at_level, (far, at_level)


@pytest.mark.parametrize("settings", [dict(), dict(ordered_boost=True), dict(multiclass_pair_sequence=True)],
                         ids=["multi-output", "ordered buckets", "confused pairs"])
def test_the_first_trees_carry_the_moved_start(settings, tmp_path):
    # The rounds run from the caller's margins moved to their class levels;
    # the model must still predict from the caller's margins: its evaluation
    # history is its own prediction, through a save and load, and a fit
    # cut short by early stopping keeps the move too. The start varies by
    # row, so the move is its level, not the start itself.
    x, y = classes()
    n_fit, n_eval = 1200, 600
    rng = np.random.default_rng(3)
    start = np.asarray(STARTS["down-up"]) + 0.5 * rng.normal(size=(len(y), len(STARTS["down-up"])))
    kw = {**settings, "multi_output_tree": "multiclass_pair_sequence" not in settings}
    for extra in ({}, {"early_stopping_rounds": 2}):
        m = korvane.KorvaneModel(task="multiclass", learning_rate=0.3, max_depth=3, seed=2, **kw, **extra)
        m.fit(x[:n_fit], y[:n_fit], 30, eval_x=x[n_fit:n_fit + n_eval], eval_y=y[n_fit:n_fit + n_eval],
              init_score=start[:n_fit].ravel(), eval_init_score=start[n_fit:n_fit + n_eval].ravel())
        ev = start[n_fit:n_fit + n_eval].ravel()
        out = np.asarray(m.predict(x[n_fit:n_fit + n_eval], init_score=ev))
        best = min(m.val_loss_history()) if extra else m.val_loss_history()[-1]
        assert log_loss(out, y[n_fit:n_fit + n_eval]) == pytest.approx(best, rel=1e-9), extra
        path = tmp_path / "start.json"
        m.save_model(str(path))
        loaded = korvane.KorvaneModel.load_model(str(path))
        np.testing.assert_array_equal(loaded.predict(x[n_fit:n_fit + n_eval], init_score=ev), out)
    # No rounds: the model predicts the caller's margins.
    m = korvane.KorvaneModel(task="multiclass", seed=2, **kw)
    m.fit(x[:n_fit], y[:n_fit], 0, init_score=start[:n_fit].ravel())
    np.testing.assert_allclose(m.predict(x[:50], init_score=start[:50].ravel()), start[:50].ravel())
