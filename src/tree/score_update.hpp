// Adding a new tree's output to the running scores of training and
// evaluation rows, the leave-one-out form of that update, and the conversion
// of splits on the score column into score splits.
//
// Every update performs scores[i] = scores[i] + scale * v(i), the product
// first. Parallel updates give each chunk its own disjoint row range, so the
// result is the serial one whatever the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// Whether every row's output is its leaf's value alone: no leaf lookups,
// ramp, leaf-pair or quadratic terms.
bool tree_outputs_leaf_value(const DecisionTree& tree);

// Training rows of `binned`; scores has one entry per row.
void add_tree_predictions_binned(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<double> scores, double scale);

// As above, taking each row's leaf from the grower's leaf cache
// (0xFFFFFFFF = not placed, walk the tree).
void add_tree_predictions_cached(const DecisionTree& tree, const BinnedData& binned,
                                 std::span<const uint32_t> leaf_cache, std::span<double> scores,
                                 double scale);

// Rows of an explicit feature-major bin matrix (such as the evaluation set).
void add_tree_predictions_bin_matrix(const DecisionTree& tree, std::span<const uint16_t> bins,
                                     uint64_t stride, std::span<double> scores,
                                     std::span<const uint16_t> lookup_bins, double scale);

// The same for a tree with score splits: each row is routed on its score
// before this tree is added.
void add_tree_predictions_bin_matrix_scored(const DecisionTree& tree,
                                            std::span<const uint16_t> bins, uint64_t stride,
                                            std::span<double> scores,
                                            std::span<const uint16_t> lookup_bins, double scale);

// How a leaf's leave-one-out value enters a row's score. `count_shrink` is
// the count constant c: the value is times (n - 1) / (c + n - 1) of the
// leaf's n rows when c > 0. A tree whose values are no longer its leaves'
// Newton values (scaled as one of several trees of a round, decayed,
// capped, shrunk after the fit) is anchored on them: a row takes its leaf's
// value plus tree_scale x (its leave-one-out value - the full leaf's
// Newton value), so the rows of a leaf move about as far as the tree does.
struct LooScale {
    double count_shrink = 0.0;
    double tree_scale = 1.0;
    bool anchored = false;

    LooScale(double c) : count_shrink(c) {}  // the plain update: the tree holds its Newton values
    LooScale(double c, double scale) : count_shrink(c), tree_scale(scale), anchored(true) {}
};

// Adds, for each training row in `rows`, the leaf's Newton value computed
// without the row itself; other rows get the leaf value. The leaf sums add
// in the order of `rows` whatever the thread count. `row_leaf`, when it has
// one entry per score, gives each row's leaf in this tree (NOT_PLACED:
// walk the tree for that row).
void add_tree_predictions_loo(const DecisionTree& tree, const BinnedData& binned,
                              std::span<double> scores, std::span<const double> grad,
                              std::span<const double> hess, double scale, double lambda, const LooScale& c,
                              std::span<const uint32_t> rows, std::span<const uint32_t> row_leaf = {});

// The same with `rows` the list of every score's row in row order
// (0, 1, ..., scores.size() - 1), as training without row sampling has it:
// the sums then skip the list and the marks of its rows.
void add_tree_predictions_loo_all_rows(const DecisionTree& tree, const BinnedData& binned,
                                       std::span<double> scores, std::span<const double> grad,
                                       std::span<const double> hess, double scale, double lambda, const LooScale& c,
                                       std::span<const uint32_t> row_leaf = {});

// The same update with the grower's leaves as ranges of its row buffer
// `rows`, which must hold every score's row once (a permutation of the
// list of every row): no leaf id per row is formed. False, having changed
// no score, where it does not apply (a tree with leaf terms or lookups, few
// rows, one thread, too many leaves, or leaves that do not hold every row
// once); the caller then places each row's leaf and takes the update above.
bool add_tree_predictions_loo_leaf_ranges(const DecisionTree& tree, std::span<double> scores,
                                          std::span<const double> grad, std::span<const double> hess,
                                          double scale, double lambda, const LooScale& c, std::span<const uint32_t> rows,
                                          std::span<const LeafRowRange> leaves);

// The leaf each training row reaches (leaf_of has one entry per row); plain
// trees are walked in blocks of rows side by side.
void find_leaves_binned(const DecisionTree& tree, const BinnedData& binned,
                        std::span<uint32_t> leaf_of);
// The same in bytes, for a tree of at most 256 nodes.
void find_leaves_binned(const DecisionTree& tree, const BinnedData& binned,
                        std::span<uint8_t> leaf_of);

// leaf_of[i] = row_leaf[i], or the leaf row i reaches where that is
// NOT_PLACED: only the blocks of rows holding an unplaced one are walked.
// leaf_of may be row_leaf itself.
void fill_unplaced_leaves(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> row_leaf,
                          std::span<uint32_t> leaf_of);

// tree_value_binned of every training row (out has one entry per row),
// plain trees walked as by find_leaves_binned.
void tree_values_binned(const DecisionTree& tree, const BinnedData& binned, std::span<double> out);

// Turns numeric splits on `score_column` into score splits whose threshold
// is the column's edge at the split bin. Returns whether any node changed.
bool convert_score_column_splits(DecisionTree& tree, uint32_t score_column,
                                 std::span<const double> edges);

}  // namespace korvane
