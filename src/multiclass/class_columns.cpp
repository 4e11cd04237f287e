/*
 * Adds scaled tree outputs to one class's column of a row-major score table, where row i of class
 * c sits at i * n_classes + c. A row's output comes from walking the tree over its bins, or from
 * its known leaf, with a leave-one-out correction or a per-row offset from the stored leaf value.
 * The column is checked against the row count before each parallel loop, because the loop bodies
 * index it unchecked. A chunk writes only its own rows' entries, so chunks need no locking among
 * themselves.
 */
#include "multiclass/class_columns.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/parallel.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Below this many rows the pool costs more than the walk; chunks of 1024
// rows are several microseconds of tree walking each.
constexpr std::size_t kSerialBelow = 4096;
constexpr std::size_t kChunkRows = 1024;

template <class Body>
void for_rows(std::size_t n, Body&& body) {
    platform::parallel_for_sized(n, kSerialBelow, kChunkRows, body);
}

void require_rows(const ClassColumn& col, std::size_t n) {
    // The order of the tests matters: with n_classes = 0 the first one is already true, so the
    // division is not reached. Dividing the score count also avoids overflow in n * n_classes.
    if (col.c >= col.n_classes || col.scores.size() / col.n_classes < n)
        throw std::out_of_range("class column: margins do not cover the rows");
}

}  // namespace

void tree_outputs_binned(const DecisionTree& tree, const BinnedData& binned, std::span<double> out) {
    tree_values_binned(tree, binned, out);
}

void add_to_column(const ClassColumn& col, std::span<const double> values, double scale) {
    require_rows(col, values.size());
    const uint64_t k = col.n_classes;
    for_rows(values.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) col.scores[i * k + col.c] += scale * values[i];
    });
}

void add_trees_to_margins(std::span<const DecisionTree> trees, const BinnedData& binned, std::span<double> margins,
                          uint64_t n_classes, uint64_t per_class, double scale, std::span<double> outputs) {
    // outputs is scratch space for at least n_rows values, reused for each tree, so afterwards it
    // holds nothing but the last tree's outputs.
    const std::span<double> rows = outputs.first(binned.n_rows);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        tree_outputs_binned(trees[i], binned, rows);
        // Trees come in runs of per_class for each class, and the classes repeat. With per_class =
        // 2 and three classes, trees 0 and 1 go to class 0, trees 2 and 3 to class 1, and tree 6
        // is back at class 0. Neither count may be zero, as both are divisors.
        add_to_column(ClassColumn{margins, n_classes, (i / per_class) % n_classes}, rows, scale);
    }
}

void add_tree_to_eval_column(const DecisionTree& tree, const EvalSet& eval, const ClassColumn& col,
                             double scale) {
    const std::size_t n = eval.n_rows;
    if (n == 0) return;
    require_rows(col, n);
    const uint64_t k = col.n_classes;
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e)
            col.scores[e * k + col.c] +=
                scale * tree_value_bin_matrix(tree, eval.bins, n, e, eval.lookup_bins);
    });
}

// Builds the per-leaf sums from the sample, then hands over to the overload below, which a caller
// already holding such sums can use directly.
void add_tree_leave_one_out(const DecisionTree& tree, std::span<const uint32_t> leaf_of,
                            std::span<const uint32_t> sample, std::span<const double> grad,
                            std::span<const double> hess, const LeaveOneOut& s,
                            const ClassColumn& col, double scale, std::span<const double> leaf_scale) {
    ClassLeafSums sums;
    class_leaf_sums(leaf_of, sample, grad, hess, tree.values.size(), nullptr, 0, sums);
    add_tree_leave_one_out(tree, leaf_of, sums, grad, hess, s, col, scale, leaf_scale);
}

void add_tree_leave_one_out(const DecisionTree& tree, std::span<const uint32_t> leaf_of, const ClassLeafSums& sums,
                            std::span<const double> grad, std::span<const double> hess, const LeaveOneOut& s,
                            const ClassColumn& col, double scale, std::span<const double> leaf_scale) {
    const std::size_t n = leaf_of.size();
    require_rows(col, n);
    const std::size_t n_nodes = tree.values.size();
    if (!leaf_scale.empty() && leaf_scale.size() < n_nodes)
        throw std::out_of_range("leave-one-out: fewer leaf factors than nodes");
    if (sums.grad.size() < n_nodes || sums.in_sample.size() < n)
        throw std::out_of_range("leave-one-out: sums do not cover the tree and rows");
    const std::vector<double>& G = sums.grad;
    const std::vector<double>& H = sums.hess;
    const std::vector<uint32_t>& N = sums.count;
    const std::vector<uint8_t>& in_sample = sums.in_sample;
    const uint64_t k = col.n_classes;
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint32_t leaf = leaf_of[i];
            double v = tree.values[leaf];
            // A row outside the sample keeps the stored leaf value, and so does the only sampled
            // row of a leaf, since removing it would leave no rows to estimate from.
            if (in_sample[i] && N[leaf] >= 2) {
                // Newton value of the leaf without row i: -(G - g_i) / (lambda + H - h_i).
                const double d = s.lambda + (H[leaf] - hess[i]);
                // Anchored, the stored value stays and only the shift caused by removing the row
                // is added. With lambda = 1, G = -6, H = 3, g_i = -2 and h_i = 1, loo is 4/3 and
                // full is 6/4, so without count shrinkage v moves by tree_scale * -1/6. When d is
                // at most 1e-10, neither branch runs and the stored value is used.
                if (d > 1e-10 && s.anchored) {
                    const double cnt = static_cast<double>(N[leaf]);
                    double loo = -(G[leaf] - grad[i]) / d;
                    const double d_full = s.lambda + H[leaf];
                    double full = d_full > 1e-10 ? -G[leaf] / d_full : 0.0;
                    // Each value shrinks by its own row count: with count_shrink = 2 and four
                    // rows, loo is multiplied by 3/5 and full by 4/6.
                    if (s.count_shrink > 0.0) {
                        loo *= (cnt - 1.0) / (s.count_shrink + cnt - 1.0);
                        full *= cnt / (s.count_shrink + cnt);
                    }
                    const double away = s.tree_scale * (loo - full);
                    // The leaf factor multiplies only the shift; the stored value is taken as it
                    // stands.
                    v += leaf_scale.empty() ? away : leaf_scale[leaf] * away;
                } else if (d > 1e-10) {
                    // Here the stored value is replaced altogether, and the order of the steps
                    // matters. The clamp bounds the raw Newton value before tree_scale and the
                    // count shrinkage, while the decrement cap bounds the result after them. The
                    // leaf factor comes last, so a factor above 1 can carry v past that cap.
                    v = -(G[leaf] - grad[i]) / d;
                    if (s.clamp > 0.0) v = std::clamp(v, -s.clamp, s.clamp);
                    v *= s.tree_scale;
                    if (s.count_shrink > 0.0) {
                        const double cnt = static_cast<double>(N[leaf]);
                        v *= (cnt - 1.0) / (s.count_shrink + cnt - 1.0);
                    }
                    if (s.decrement_cap > 0.0) {
                        // The limit tightens as the remaining hessian grows: a cap of 1 with d = 4
                        // allows at most 0.5 either way, which keeps v * v * d within the cap
                        // squared.
                        const double limit = s.decrement_cap / std::sqrt(d);
                        if (std::abs(v) > limit) v = std::copysign(limit, v);
                    }
                    if (!leaf_scale.empty()) v *= leaf_scale[leaf];
                }
            }
            col.scores[i * k + col.c] += scale * v;
        }
    });
}

// An empty vector stands for a factor of 1 at each node, so a factor of 1 leaves it empty, while
// another factor must fill in n_nodes entries.
std::vector<double> with_tree_factor(std::vector<double> leaf_scale, uint64_t n_nodes, double factor) {
    if (factor == 1.0) return leaf_scale;
    if (leaf_scale.empty()) return std::vector<double>(n_nodes, factor);
    for (double& f : leaf_scale) f *= factor;
    return leaf_scale;
}

void add_leaf_output_offsets(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_of,
                             const ClassColumn& col, double scale) {
    const std::size_t n = leaf_of.size();
    require_rows(col, n);
    const uint64_t k = col.n_classes;
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint32_t leaf = leaf_of[i];
            // Only the difference from the stored value is added, so a column that already holds
            // scale * tree.values[leaf] for the row ends up with the row's own leaf output.
            const double offset = leaf_value_binned(tree, leaf, binned, i) - tree.values[leaf];
            if (offset != 0.0) col.scores[i * k + col.c] += scale * offset;
        }
    });
}

void add_lookup_offsets(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_of,
                        const ClassColumn& col, double scale) {
    const std::size_t n = leaf_of.size();
    require_rows(col, n);
    bool any = false;
    for (const auto& lk : tree.cat_lookups) any = any || lk.has_value();
    // Without a lookup there is nothing to add, and leaving here also covers an empty cat_lookups.
    // Past this point cat_lookups is indexed by leaf, so it must reach each index in leaf_of.
    if (!any) return;
    const uint64_t k = col.n_classes;
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const auto& lk = tree.cat_lookups[leaf_of[i]];
            if (!lk) continue;
            const double v =
                cat_lookup_value_binned(*lk, binned.bin_indices, binned.cll_hash_bins, binned.n_rows, i);
            col.scores[i * k + col.c] += scale * (v - tree.values[leaf_of[i]]);
        }
    });
}

}  // namespace korvane
