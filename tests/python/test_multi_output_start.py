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
import pytest

from class_starts import STARTS, fit_log_loss, level_offsets, prior_log_loss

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
