// Splits on the combination of two categorical features: each feature's
// categories are grouped into k buckets by their smoothed mean, the pair of
// buckets names one of k * k cells (at most 64), and a cell mask sends
// cells left. Searched in the upper levels of a tree only, and returned only
// when it clearly beats the node's best split so far after a held-out audit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The best audited pair split, or the empty candidate of feature 0 when no
// pair beats gain_margin x best_gain_so_far (0 when that is not a positive
// finite number).
SplitCandidate best_split_cat_pair(const BinnedData& data, std::span<const double> grad,
                                   std::span<const double> hess, std::span<const uint32_t> rows,
                                   double node_grad_sum, double node_hess_sum, double lambda_reg,
                                   double l1_reg, double gamma, double min_child_weight,
                                   double cat_smooth, double best_gain_so_far,
                                   std::span<const uint64_t> features, uint64_t depth,
                                   const JitCatPairConfig& config);

// Bucket of the category at position t of a sorted list of `count`
// categories: min(t * k / count, k - 1).
uint8_t cat_pair_bucket(uint64_t t, uint64_t count, uint64_t k);

// The gain a pair split must beat: margin x best when best is a positive
// finite number, else 0.
double cat_pair_required_gain(double gain_margin, double best_gain_so_far);

}  // namespace korvane
