// Split of a multi-output node on a pair of categorical features: every row
// falls into the cell of its two categories (or category buckets), and a
// 64-bit cell mask sends each cell left or right. The categorical features
// are ranked by their own best split; pairs of the top ones are searched
// exactly (every subset of at most 12 cells) and through k x k buckets (the
// cells ordered by their projected mean and cut at every prefix).
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Exact pairs have at most this many cells.
inline constexpr uint64_t EXACT_PAIR_MAX_CELLS = 12;

// The best pair candidate, or the empty candidate when the node is not
// eligible (K < 2, disabled, deeper than max_node_depth, fewer than
// min_node_rows rows), fewer than two categorical features rank, k_buckets
// is 0 or k_buckets^2 > 64, or no pair gain is finite and above
// gain_margin x best_gain_so_far (above 0 when that is not positive and
// finite). settings.cat_smooth is the weight of the ordering prior;
// random_strength is not read. node.parent_score is the full-Hessian node
// score. Internal faults (std::logic_error): a feature, row or bin outside
// its array, short gradient or node-sum arrays.
SplitCandidate best_split_multi_cat_pair(const BinnedData& data, const ClassGradients& grads,
                                         const MultiSplitSettings& settings, const MultiNode& node,
                                         double best_gain_so_far,
                                         std::span<const uint64_t> features, bool full_hessian,
                                         uint64_t depth, const JitCatPairConfig& config);

// The bucket of each bin of a feature whose occupied bins, in key order, are
// `order`: the j-th of n gets min(j * k / n, k - 1); other bins get 0.
std::vector<uint8_t> pair_bucket_map(uint64_t n_bins, std::span<const uint64_t> order, uint64_t k);

}  // namespace korvane
