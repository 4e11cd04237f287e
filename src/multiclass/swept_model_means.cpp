/*
 * Sums the scaled outputs of all trees into one margin column per class, then averages that column
 * over the rows reaching each node of the swept trees. The sums must be complete before the first
 * average, because a node's mean covers later trees of its class as well as its own.
 */
#include "multiclass/swept_model_means.hpp"

#include <algorithm>

#include "leaves/leaf_refit_rows.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Per node, the mean of x over the rows that reach it. Children are
// numbered above their parent, so one walk from the last node up sums each
// subtree.
std::vector<double> node_means(const DecisionTree& t, const BinnedData& b, std::span<const double> x,
                               std::vector<uint32_t>& count) {
    const uint64_t n_nodes = t.split_features.size();
    std::vector<double> sum(n_nodes, 0.0);
    count.assign(n_nodes, 0);
    for (uint64_t r = 0; r < x.size(); ++r) {
        const uint64_t leaf = find_leaf_binned(t, b, r);
        sum[leaf] += x[r];
        ++count[leaf];
    }
    for (uint64_t v = n_nodes; v-- > 0;) {
        if (t.split_features[v] == LEAF_FEATURE) continue;
        const uint64_t l = v < t.left_children.size() ? t.left_children[v] : 0;
        const uint64_t r = v < t.right_children.size() ? t.right_children[v] : 0;
        // An absent child reads as 0 and fails here too. A split skipped this way keeps sum and
        // count 0, and so a mean of 0.
        if (l <= v || r <= v || l >= n_nodes || r >= n_nodes) continue;
        // Sums and counts are added, not means: a left child with sum 6 over 3 rows and a right
        // one with 10 over 1 row give 16 / 4 = 4.
        sum[v] = sum[l] + sum[r];
        count[v] = count[l] + count[r];
    }
    for (uint64_t v = 0; v < n_nodes; ++v) sum[v] = count[v] ? sum[v] / count[v] : 0.0;
    return sum;
}

}  // namespace

std::vector<std::vector<double>> swept_model_means(const KorvaneModel& m, const BinnedData& binned,
                                                   uint64_t n_rows, uint64_t k, uint64_t swept) {
    const std::size_t n_swept = std::min<std::size_t>(swept, m.trees.size());
    std::vector<std::vector<double>> means(n_swept);
    // The result still has one empty entry per swept tree, so callers can index it by tree.
    if (k == 0 || n_rows == 0 || n_swept == 0) return means;
    const double s = m.learning_rate * m.multiclass_tree_lr_scale;
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    auto class_of_tree = [&](std::size_t i) { return (i / per_class) % k; };
    // Class-major margins of the trees.
    std::vector<double> fit(n_rows * k, 0.0);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        const DecisionTree& t = m.trees[i];
        double* col = fit.data() + class_of_tree(i) * n_rows;
        for (uint64_t r = 0; r < n_rows; ++r) col[r] += s * refine_output(t, binned, find_leaf_binned(t, binned, r), r);
    }
    // Scratch that node_means resets for each tree; its contents are not used here.
    std::vector<uint32_t> count;
    for (std::size_t i = 0; i < n_swept; ++i)
        if (m.trees[i].split_features.size() >= 3)
            means[i] = node_means(m.trees[i], binned,
                                  std::span<const double>(fit.data() + class_of_tree(i) * n_rows, n_rows), count);
    return means;
}

}  // namespace korvane
