// The extra-trees split search: per candidate feature a few hash-drawn
// thresholds (numeric) or cuts of a smoothed category order (categorical)
// are scored instead of the full scan. The draws depend only on the seed,
// the feature's position in the candidate list and the draw number, so a
// tree is reproducible for its seed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/category_order.hpp"
#include "split/extra_trees_sums.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Draws per feature (thresholds, or category cuts): at most this many.
inline constexpr uint64_t kExtraTreesDraws = 3;

// Index into the threshold list (length n_thresholds > 0) of draw j for
// the feature at position p: (((p + seed*A + j*B) * C) >> 33) mod n.
uint64_t extra_trees_threshold_index(uint64_t position, uint64_t seed, uint64_t draw,
                                     uint64_t n_thresholds);

// Number of categories that go left for cut k of the feature at position p
// among n_categories >= 2: 1 + ((((p + seed*C + k*D) * A) >> 33) mod (n - 1)).
uint64_t extra_trees_cut_size(uint64_t position, uint64_t seed, uint64_t cut,
                              uint64_t n_categories);

// Stable sort by (G_b + 10*prior) / (H_b + 10) ascending; NaN keys are
// never less than another key, so they keep their relative order.
void sort_extra_trees_cat_stats(std::vector<CategoryStat>& stats, double prior);

// The best drawn split of the node over `features`. `scratch_grad` and
// `scratch_hess` hold at least the slot count of every listed feature.
// Returns the empty candidate (feature 0) when nothing qualifies.
SplitCandidate best_split_extra_trees(const BinnedData& data, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> rows, double node_grad_sum,
                                      double node_hess_sum, double lambda_reg, double gamma,
                                      double min_child_weight, std::span<const uint64_t> features,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone);

// One node of a batch of searches: its rows, their gradient pairs in the
// same order (gather_row_pairs), its sums, candidates and seed.
struct ExtraTreesNode {
    std::span<const uint32_t> rows;
    const BinPair* pairs = nullptr;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    std::span<const uint64_t> features;
    uint64_t seed = 0;
};

// best_split_extra_trees of every node, in one parallel region sized by
// their joint work; candidate i is exactly node i's search on its own.
std::vector<SplitCandidate> best_splits_extra_trees(const BinnedData& data, std::span<const ExtraTreesNode> nodes,
                                                    double lambda_reg, double gamma, double min_child_weight,
                                                    std::span<const int8_t> monotone);

}  // namespace korvane
