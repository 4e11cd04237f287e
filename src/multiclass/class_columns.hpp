// A class tree's output added to its class column of a row-major n x K
// margin matrix: the leave-one-out form for training rows, the plain form
// for evaluation rows, and the per-row outputs the other steps need.
//
// Row-independent work runs in fixed chunks of rows, and the leaf sums of
// the leave-one-out form are taken serially in sample order, so no result
// depends on the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "multiclass/class_leaf_sums.hpp"
#include "tree/decision_tree.hpp"
#include "tree/score_update.hpp"

namespace korvane {

// The column a tree adds to: c of K in a row-major matrix.
struct ClassColumn {
    std::span<double> scores;  // n x K, row-major
    uint64_t n_classes = 1;    // K
    uint64_t c = 0;
};

// tree_value_binned of every training row.
void tree_outputs_binned(const DecisionTree& tree, const BinnedData& binned, std::span<double> out);

// column += scale * values[i] for every row i.
void add_to_column(const ClassColumn& column, std::span<const double> values, double scale);

// Adds every tree's output times `scale` to its class's column of the
// n x K margins, tree i belonging to class (i / per_class) % K, in tree
// order: the model's margins over its starting ones. `outputs` is scratch of
// at least n entries.
void add_trees_to_margins(std::span<const DecisionTree> trees, const BinnedData& binned, std::span<double> margins,
                          uint64_t n_classes, uint64_t per_class, double scale, std::span<double> outputs);

// column += scale * tree output of every evaluation row.
void add_tree_to_eval_column(const DecisionTree& tree, const EvalSet& eval,
                             const ClassColumn& column, double scale);

// Settings of the leave-one-out value of a sampled row.
struct LeaveOneOut {
    double lambda = 1.0;        // L2 of the Newton value
    double tree_scale = 1.0;    // s: 1 / trees per round
    double count_shrink = 0.0;  // k > 0: times (N - 1) / (k + N - 1)
    // The leaves no longer hold the Newton values of their sums (a robust
    // refit moved them): a row takes its leaf's value plus s x (its
    // leave-one-out value - the full leaf's Newton value), both count-shrunk,
    // so the margins follow the tree as added.
    bool anchored = false;
    // The step caps of the tree's leaves, which the leave-one-out value
    // passes through as the leaf did: margins moved by uncapped Newton
    // values would run far ahead of the model wherever the hessians are
    // tiny (a class far below its level), and later trees would fit that
    // drift. clamp > 0 bounds the Newton value (max_delta_step); cap > 0
    // bounds the finished value's Newton decrement, |v| sqrt(lambda + H - h_i)
    // <= cap (newton_decrement_cap). Not applied when anchored.
    double clamp = 0.0;
    double decrement_cap = 0.0;
};

// Adds the tree to the training column. A row of `sample` in a leaf that
// at least two sample entries reach gets the leaf's Newton value without
// itself, -(G - g_i) / (lambda + H - h_i) * s (count-shrunk), when the
// denominator is above 1e-10 (through the step caps; anchored: as the
// settings say); every other
// row gets the leaf value. Leaf terms and lookups take no part. `leaf_of` holds every row's leaf.
// `leaf_scale`, when given (one factor per node), shrinks a leaf's
// leave-one-out values as its value was shrunk after the refit.
void add_tree_leave_one_out(const DecisionTree& tree, std::span<const uint32_t> leaf_of,
                            std::span<const uint32_t> sample, std::span<const double> grad,
                            std::span<const double> hess, const LeaveOneOut& settings,
                            const ClassColumn& column, double scale, std::span<const double> leaf_scale = {});
// The same from the sample's leave-one-out sums, already taken.
void add_tree_leave_one_out(const DecisionTree& tree, std::span<const uint32_t> leaf_of, const ClassLeafSums& sums,
                            std::span<const double> grad, std::span<const double> hess, const LeaveOneOut& settings,
                            const ClassColumn& column, double scale, std::span<const double> leaf_scale = {});

// The per-node factors of add_tree_leave_one_out for a tree scaled as a
// whole by `factor` after its refit, on top of the leaf factors
// `leaf_scale` (empty: none) a later step applied: empty when both leave
// the tree alone.
std::vector<double> with_tree_factor(std::vector<double> leaf_scale, uint64_t n_nodes, double factor);

// Adds to the training column, for every row, scale * (the leaf's output
// for the row - the leaf value): its lookup's value in place of the value,
// or its leaf terms (ramps, pair and quadratic terms, an expert's fit) on
// top of it. `leaf_of` holds every row's leaf.
void add_leaf_output_offsets(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_of,
                             const ClassColumn& column, double scale);

// Adds to the training column, for every row at a leaf with a categorical
// lookup, scale * (the lookup's value - the leaf value): the part of the
// tree's output the leave-one-out update leaves out. `leaf_of` holds every
// row's leaf.
void add_lookup_offsets(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_of,
                        const ClassColumn& column, double scale);

}  // namespace korvane
