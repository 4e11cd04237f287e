// Interval splits of a numeric feature: a run of interior bins goes left,
// the bins on both sides go right.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The best interval of `feature` from its per-bin sums over the node's
// non-missing rows (at least one entry per edge), or the empty candidate of
// feature 0. The result routes by `cat_left_mask` (bits of the interval's
// bins) with `is_cat_split` set.
SplitCandidate best_interval_split(const BinnedData& data, uint64_t feature,
                                   std::span<const double> grad, std::span<const double> hess,
                                   uint64_t seed, double Gm, double Hm, double G, double H,
                                   double lambda_reg, double l1_reg, double gamma,
                                   double min_child_weight, double random_strength,
                                   double gain_penalty);

}  // namespace korvane
