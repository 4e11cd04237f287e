/*
 * Measures how much of its class's fitted margin each swept tree carries. One pass over all trees
 * sums their scaled outputs into per-class margins; a second pass compares each swept tree with
 * that sum, grouping both by the tree's own leaves. The first pass must finish before any
 * comparison, since the margins include trees past `swept`.
 */
#include "multiclass/swept_tree_shares.hpp"

#include <algorithm>
#include <cmath>

#include "leaves/leaf_refit_rows.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr double kLeastShare = 1e-12;

// Row-weighted spread of the per-leaf means of x.
double leaf_mean_spread(std::span<const uint32_t> leaf_of, std::span<const double> x, uint64_t n_nodes,
                        std::vector<double>& sum, std::vector<uint32_t>& count) {
    sum.assign(n_nodes, 0.0);
    count.assign(n_nodes, 0);
    double total = 0.0;
    for (std::size_t r = 0; r < leaf_of.size(); ++r) {
        sum[leaf_of[r]] += x[r];
        ++count[leaf_of[r]];
        total += x[r];
    }
    const double n = double(leaf_of.size()), mean = total / n;
    double ss = 0.0;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        // Split nodes and leaves no row reaches have no mean; 0/0 would turn the sum into NaN.
        if (count[v] == 0) continue;
        const double d = sum[v] / count[v] - mean;
        ss += count[v] * d * d;
    }
    // Leaf means 1 (three rows) and 5 (one row) average 2, so ss = 3 + 9 = 12 and the spread is
    // sqrt(12/4), about 1.73.
    return std::sqrt(ss / n);
}

}  // namespace

std::vector<double> swept_tree_shares(const KorvaneModel& m, const BinnedData& binned, uint64_t n_rows,
                                      uint64_t k, uint64_t swept) {
    std::vector<double> shares(m.trees.size(), 1.0);
    if (k == 0 || n_rows == 0 || swept == 0) return shares;
    const double s = m.learning_rate * m.multiclass_tree_lr_scale;
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    // With per_class 2 and k 3, trees 0-1 are class 0, 2-3 class 1, 4-5 class 2, and tree 6 is
    // class 0 again.
    auto class_of_tree = [&](std::size_t i) { return (i / per_class) % k; };
    // Class-major margins the trees give, without the start.
    std::vector<double> fit(n_rows * k, 0.0), out(n_rows);
    std::vector<uint32_t> leaf_of(n_rows);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        const DecisionTree& t = m.trees[i];
        double* col = fit.data() + class_of_tree(i) * n_rows;
        for (uint64_t r = 0; r < n_rows; ++r) col[r] += s * refine_output(t, binned, find_leaf_binned(t, binned, r), r);
    }
    std::vector<double> sum;
    std::vector<uint32_t> count;
    for (std::size_t i = 0; i < m.trees.size() && i < swept; ++i) {
        const DecisionTree& t = m.trees[i];
        if (t.split_features.size() < 2) continue;
        for (uint64_t r = 0; r < n_rows; ++r) {
            const uint64_t leaf = find_leaf_binned(t, binned, r);
            leaf_of[r] = static_cast<uint32_t>(leaf);
            // Left without the factor s that the margins carry, so a lone tree at s = 0.1 has
            // ratio 10, clamped to 1.
            out[r] = refine_output(t, binned, leaf, r);
        }
        const uint64_t n_nodes = t.split_features.size();
        const double own = leaf_mean_spread(leaf_of, out, n_nodes, sum, count);
        const double whole = leaf_mean_spread(
            leaf_of, std::span<const double>(fit.data() + class_of_tree(i) * n_rows, n_rows), n_nodes, sum, count);
        // The negated test also catches a NaN spread; the share then stays 1.
        if (!(whole > 0.0) || !std::isfinite(whole) || !std::isfinite(own)) continue;
        shares[i] = std::clamp(own / whole, kLeastShare, 1.0);
    }
    return shares;
}

}  // namespace korvane
