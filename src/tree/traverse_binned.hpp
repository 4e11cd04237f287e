// Walking a tree over binned rows: routing a row to its leaf, the
// categorical-pair routing, the per-leaf lookup cells and leaf terms, and the
// tree's output for a row of the training BinnedData or of any feature-major
// bin matrix (bin of feature f for row r at r + stride * f).
//
// The walk is the innermost loop of training: it runs for every row of every
// tree in every round. It is a plain loop over child ids with no recursion
// and no allocation.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Categorical-pair routing results.
inline constexpr uint8_t CAT_PAIR_RIGHT = 0;
inline constexpr uint8_t CAT_PAIR_LEFT = 1;
inline constexpr uint8_t CAT_PAIR_UNDECIDED = 2;

// Cat-pair routing of node `node` for the row whose bins of the node's two
// features are a and b.
inline uint8_t cat_pair_route_bins(const DecisionTree& t, uint64_t node, uint16_t a, uint16_t b) {
    if (a == MISSING_BIN || b == MISSING_BIN) return CAT_PAIR_UNDECIDED;
    const auto& ma = t.cat_pair_bucket_map_a[node];
    const auto& mb = t.cat_pair_bucket_map_b[node];
    if (a >= ma.size() || b >= mb.size()) return CAT_PAIR_UNDECIDED;
    uint64_t k = t.cat_pair_k_buckets[node];
    if (k == 0) return CAT_PAIR_UNDECIDED;
    uint64_t cell = k * ma[a] + mb[b];
    if (cell >= 64) return CAT_PAIR_UNDECIDED;
    return ((t.cat_pair_cell_mask[node] >> cell) & 1u) ? CAT_PAIR_LEFT : CAT_PAIR_RIGHT;
}

inline uint8_t cat_pair_route_bin_matrix(const DecisionTree& t, uint64_t node,
                                         std::span<const uint16_t> bins, uint64_t stride,
                                         uint64_t row) {
    return cat_pair_route_bins(t, node, bins[row + stride * t.split_features[node]],
                               bins[row + stride * t.cat_pair_feat2[node]]);
}

inline uint8_t cat_pair_route_binned(const DecisionTree& t, uint64_t node,
                                     const BinnedData& binned, uint64_t row) {
    return cat_pair_route_bin_matrix(t, node, binned.bin_indices, binned.n_rows, row);
}

// Cat-pair routing of a raw row: each value must match a category edge to
// within 0.5, else the row is undecided.
uint8_t cat_pair_route_raw(const DecisionTree& t, uint64_t node,
                           const std::vector<std::vector<double>>& bin_edges,
                           std::span<const double> values);

namespace detail {

// How much of the node-kind ladder a walk needs. Plain trees (numeric and
// categorical splits only) skip the oblique and cat-pair tests; Scored walks
// route score-split nodes on the row's running score.
enum class WalkKind { Plain, Full, Scored };

template <WalkKind Kind>
inline uint64_t walk_to_leaf(const DecisionTree& t, const uint16_t* bins, uint64_t stride,
                             uint64_t row, double score) {
    const uint32_t* features = t.split_features.data();
    const uint32_t* lefts = t.left_children.data();
    const uint32_t* rights = t.right_children.data();
    const uint32_t* const children[2] = {lefts, rights};
    const uint64_t n_pair = t.cat_pair_feat2.size();
    uint64_t n = 0;
    for (;;) {
        const uint32_t f = features[n];
        if (f == LEAF_FEATURE) return n;
        bool left;
        if (Kind != WalkKind::Plain && f == SCORE_SPLIT_FEATURE) {
            // Without a score (the unscored walks pass NaN) the node cannot
            // decide and the row follows the missing direction.
            left = std::isfinite(score) ? score <= static_cast<double>(t.oblique_thresholds[n])
                                        : static_cast<bool>(t.missing_goes_left[n]);
        } else if (Kind != WalkKind::Plain && t.is_oblique_split[n]) {
            left = t.missing_goes_left[n];
            if (2 * n + 1 < t.oblique_features.size() && 2 * n + 1 < t.oblique_weights.size()) {
                uint32_t f0 = t.oblique_features[2 * n], f1 = t.oblique_features[2 * n + 1];
                if (f0 != NO_FEATURE) {
                    uint16_t b0 = bins[row + stride * f0];
                    uint16_t b1 = f1 != NO_FEATURE ? bins[row + stride * f1] : 0;
                    if (b0 != MISSING_BIN && b1 != MISSING_BIN) {
                        double s = static_cast<double>(b0) * static_cast<double>(t.oblique_weights[2 * n]);
                        if (f1 != NO_FEATURE)
                            s += static_cast<double>(b1) * static_cast<double>(t.oblique_weights[2 * n + 1]);
                        left = s <= static_cast<double>(t.oblique_thresholds[n]);
                    }
                }
            }
        } else if (Kind != WalkKind::Plain && n < n_pair && t.cat_pair_feat2[n] != NO_FEATURE) {
            uint8_t r = cat_pair_route_bins(t, n, bins[row + stride * f],
                                            bins[row + stride * t.cat_pair_feat2[n]]);
            left = r == CAT_PAIR_UNDECIDED ? static_cast<bool>(t.missing_goes_left[n])
                                           : r == CAT_PAIR_LEFT;
        } else {
            const uint16_t b = bins[row + stride * f];
            if (t.is_cat_split[n]) {
                const auto& mask = t.cat_left_masks[n];
                uint64_t word = b / 64u;
                left = b == MISSING_BIN ? static_cast<bool>(t.missing_goes_left[n])
                                        : word < mask.size() && ((mask[word] >> (b % 64u)) & 1u);
            } else {
                // Written as selects: left or right is a coin flip per row
                // that a branch predictor cannot learn.
                bool numeric_left = b <= t.split_bins[n];
                left = b == MISSING_BIN ? static_cast<bool>(t.missing_goes_left[n]) : numeric_left;
            }
        }
        n = children[!left][n];
    }
}

}  // namespace detail

// True when the tree has only numeric and categorical splits, so the plain
// walk gives the same leaves as the full one.
bool tree_is_plain(const DecisionTree& t);

// Leaf reached by a row of an explicit bin matrix. A score-split node (which
// only the scored walk can decide) follows its missing direction.
inline uint64_t find_leaf_bin_matrix(const DecisionTree& t, std::span<const uint16_t> bins,
                                     uint64_t stride, uint64_t row) {
    return detail::walk_to_leaf<detail::WalkKind::Full>(t, bins.data(), stride, row, NAN);
}

// Leaf reached by a row whose running ensemble score is `score`.
inline uint64_t find_leaf_bin_matrix_scored(const DecisionTree& t, std::span<const uint16_t> bins,
                                            uint64_t stride, uint64_t row, double score) {
    return detail::walk_to_leaf<detail::WalkKind::Scored>(t, bins.data(), stride, row, score);
}

// Leaf reached by a training row.
inline uint64_t find_leaf_binned(const DecisionTree& t, const BinnedData& binned, uint64_t row) {
    return find_leaf_bin_matrix(t, binned.bin_indices, binned.n_rows, row);
}

// Sum of the additive terms of `leaf` (ramp terms, pair term, quadratic
// terms, in that order) for one row of a feature-major matrix of `len` bins
// with `stride` rows. A missing or out-of-matrix bin drops the terms that
// need it.
double eval_leaf_terms(const DecisionTree& t, uint64_t leaf, const uint16_t* bins, uint64_t len,
                       uint64_t stride, uint64_t row);

// Value of a leaf's lookup for one row: numeric lookups read the main
// matrix, categorical ones the lookup-bin matrix (bounded by its length).
double cat_lookup_value_binned(const CatLookup& lookup, std::span<const uint16_t> bins,
                               std::span<const uint16_t> lookup_bins, uint64_t stride,
                               uint64_t row);

// The cell of a categorical lookup for one row of a feature-major
// lookup-bin matrix (the cell rules of the evaluator, hashed cells modulo
// the cell count); false when a used bin is missing or outside the matrix.
// The cell may lie past the lookup's cells.
bool categorical_lookup_cell(const CatLookup& lookup, std::span<const uint16_t> lookup_bins,
                             uint64_t stride, uint64_t row, uint64_t& cell);

// The tree's output for a training row: the leaf's lookup value, or its
// value plus its leaf terms.
double tree_value_binned(const DecisionTree& t, const BinnedData& binned, uint64_t row);

// The same for a row whose leaf is known.
double leaf_value_binned(const DecisionTree& t, uint64_t leaf, const BinnedData& binned, uint64_t row);

// The same on an explicit bin matrix; an empty lookup_bins lets the main
// matrix serve the categorical lookups.
double tree_value_bin_matrix(const DecisionTree& t, std::span<const uint16_t> bins,
                             uint64_t stride, uint64_t row, std::span<const uint16_t> lookup_bins);

// The same for a tree with score-split nodes, given the row's running score.
double tree_value_bin_matrix_scored(const DecisionTree& t, std::span<const uint16_t> bins,
                                    uint64_t stride, uint64_t row,
                                    std::span<const uint16_t> lookup_bins, double score);

// Fast form for plain trees (`tree_is_plain`) without lookups or leaf terms.
inline double tree_value_bin_matrix_plain(const DecisionTree& t, std::span<const uint16_t> bins,
                                          uint64_t stride, uint64_t row) {
    return t.values[detail::walk_to_leaf<detail::WalkKind::Plain>(t, bins.data(), stride, row, NAN)];
}

}  // namespace korvane
