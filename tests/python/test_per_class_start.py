"""Per-class multiclass trees from starting margins off the classes' level:
where a class's probabilities are tiny and its gradients are not, a leaf's
Newton step is many times the step to the leaf's optimum, and the class
jumps past the others in a leaf that mixes classes. The fit must still
learn, as the multi-output trees do from the same start, on every route
that grows per-class trees."""
import pytest

from class_starts import STARTS, fit_log_loss, level_offsets, prior_log_loss

# Depth-wise, oblivious and leaf-wise trees with one tree per class grow as
# parallel tasks; two trees per class, negative correlation and ordered
# boosting take the one-after-another path.
ROUTES = {
    "depthwise": dict(),
    "oblivious": dict(grow_policy="oblivious"),
    "leafwise": dict(grow_policy="leafwise"),
    "two trees": dict(n_trees_per_round=2, subsample_rate=0.7),
    "negative correlation": dict(n_trees_per_round=2, ncl_lambda=0.5),
    "ordered boosting": dict(ordered_boost=True),
}


@pytest.mark.parametrize("start", list(STARTS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_per_class_from_off_the_level_learns_as_multi_output_trees_do(route, start):
    settings = tuple(sorted(ROUTES[route].items()))
    per_class = fit_log_loss(STARTS[start], settings)
    multi = fit_log_loss(STARTS[start], settings + (("multi_output_tree", True),))
    assert per_class < prior_log_loss(), (per_class, prior_log_loss())
    assert per_class <= 1.3 * multi, (per_class, multi)


@pytest.mark.parametrize("route", ["depthwise", "oblivious", "leafwise", "two trees"])
def test_the_guard_leaves_fits_from_the_level_alone(route):
    # A step that lowers its leaf's loss stands as the tree made it: fitting
    # from the classes' own level ends where the fit without a start ends.
    level = level_offsets()
    settings = tuple(sorted(ROUTES[route].items()))
    plain = fit_log_loss(None, settings)
    assert abs(fit_log_loss(level, settings) - plain) < 0.05 * plain
