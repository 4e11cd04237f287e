// Where a backfitting refit moves a multiclass tree's leaf, and the
// gradients the refit is taken of.
#pragma once

#include <cstddef>
#include <span>

namespace korvane {

// A leaf's refit is its Newton step in margin units, while the tree adds s x
// old to its class margin. The result moves that contribution a step s of the
// way toward the refit, as growth adds a new tree: read as a value in tree
// units the refit would shrink every tree by s at each pass, and divided by s
// it would jump each tree to its in-sample optimum.
inline double refit_toward(double old, double refit, double s) { return refit + (1.0 - s) * old; }

// The refit's gradients: taken at the margins with the tree in place, then
// carried back to the margins without it along the same curvature,
// g - h x share (share = the tree's contribution at the row). A Newton step
// taken at the margins without the tree instead is far off for a tree that
// carries much of the margins' level (the first trees of a fit started off
// the level): there the softmax is flat, and the step overshoots many times.
// Where the loss is quadratic the two agree.
inline void carry_back(std::span<double> grad, std::span<const double> hess, std::span<const double> share,
                       double scale) {
    for (std::size_t r = 0; r < grad.size(); ++r) grad[r] -= hess[r] * (scale * share[r]);
}

}  // namespace korvane
