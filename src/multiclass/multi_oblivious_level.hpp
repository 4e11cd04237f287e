// The split every node of one level of a multi-output oblivious tree
// shares: a numeric threshold, or a set of categorical bins, with the side
// missing rows take. A candidate is scored by the sum over the level's
// nodes of the K-class Newton gain of each node (the diagonal class
// Hessians, or the full softmax Hessian); the largest sum wins, ties keeping
// the earlier feature, the lower threshold and missing-left.
//
// Categorical features try the prefixes of a few bin orders: the natural
// order (up to 32 present bins), an order by a smoothed projected gradient
// ratio, and with K >= 3 one order per class-space direction of
// class_basis.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/multi_partition_gain.hpp"

namespace korvane {

// What one level's search reads; filled by the grower once per level. N is
// the level's node count, K the class count.
struct ObliviousLevelContext {
    const BinnedData* data = nullptr;  // bins, edges, split_pessimism, cat_audit_strength
    std::span<const uint64_t> candidate_features;  // ascending
    uint64_t n_classes = 1;
    bool full_hessian = false;
    std::span<const std::pair<uint64_t, uint64_t>> node_ranges;  // N slices of row_order
    std::span<const uint32_t> row_order;
    std::span<const double> hess;                     // class-major, K * n_rows
    std::span<const double> total_grad, total_hess;   // K: the level's class sums
    std::span<const double> direction;                // K: the level's unit direction
    std::span<const double> node_grad_sums, node_hess_sums;   // N * K
    std::span<const double> node_prob_sums, node_cross_sums;  // N * K, N * K * K (full mode)
    std::span<const double> parent_scores;                    // N
    double lambda = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double min_child_weight = 1e-10;  // already floored
    bool extra_trees = false;
    uint64_t seed = 0;
    uint64_t level = 0;
};

// A level's split, or a feature's running best.
struct ObliviousLevelSplit {
    double gain = -std::numeric_limits<double>::infinity();
    uint64_t feature = 0;
    uint64_t bin = 0;  // numeric: bins <= bin go left
    bool missing_goes_left = true;
    bool is_cat_split = false;
    std::vector<uint64_t> cat_left_mask;  // bit b of word b / 64 = bin b goes left
};

// The best split of the level on gradients `grad` (class-major) and, in
// full-Hessian mode, probabilities `probs` (row-major); gain -inf when no
// feature has two bins (or two present categorical bins), 0 when no node
// counted for the best candidate.
ObliviousLevelSplit search_multi_oblivious_level(const ObliviousLevelContext& ctx,
                                                 std::span<const double> grad,
                                                 std::span<const double> probs);

// Node `node`'s gain for the left sums in s.gl, s.hl (s.pl, s.cl in full
// mode), missing rows included on their side; fills the right side from the
// node's totals. 0 when either side's class-summed hessian is below
// min_child_weight; q_pessimism and q_audit are the two count shrinks'
// strengths (0 = off). `s` must be sized for K (MultiSides::size_for).
double multi_level_node_gain(const ObliviousLevelContext& ctx, uint64_t node, MultiSides& s,
                             double q_pessimism, double q_audit);

// The level's threshold of a numeric feature of n_bins >= 2 under
// extra-trees: h mod (n_bins - 1) with
// h = ((f + seed * 0x517CC1B727220A95 + level) * 0x9E3779B97F4A7C15) >> 33.
uint64_t multi_level_extra_threshold(uint64_t feature, uint64_t seed, uint64_t level, uint64_t n_bins);

}  // namespace korvane
