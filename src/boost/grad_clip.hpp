// Clipping of a round's gradients to [-c, c]; NaN stays NaN.
#pragma once

#include <span>

namespace korvane {

// With `weights` (one per row; empty: every row counts once) the gradients
// are the rows' own times their weights, and row i is clipped to
// [-c w_i, c w_i]: the bound acts on a row's own gradient, so a row of
// weight 2 counts as two rows of weight 1 do.
void clip_gradients(std::span<double> g, double c, std::span<const double> weights = {});

}  // namespace korvane
