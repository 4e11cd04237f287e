/*
 * Adjusts a fitted tree in place through independent steps, each of which returns early when its
 * setting is off. Empirical-Bayes scaling derives one factor for the whole tree, either from the
 * values of earlier trees or from a LeafEbPrior the caller accumulates. Sibling smoothing and sign
 * confidence touch leaves only, whereas the decrement cap visits every node and scales through
 * scale_leaf_output. The cap reads node_h_sum, so those sums must belong to the current leaves
 * when it runs.
 */
#include "leaves/leaf_post_steps.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "leaves/leaf_newton.hpp"
#include "leaves/leaf_output_bound.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

bool is_leaf(const DecisionTree& tree, uint64_t v) { return tree.split_features[v] == LEAF_FEATURE; }

// a += c (b - a) and b += c (a - b), both from the old numbers.
void pull_together(double& a, double& b, double c) {
    const double a0 = a, b0 = b;
    a = a0 + c * (b0 - a0);
    b = b0 + c * (a0 - b0);
}

// The same pull for the two blocks of `width` entries at nodes l and r,
// when both lie inside the column.
void pull_blocks(std::span<double> column, uint64_t width, uint64_t l, uint64_t r, double c) {
    if (width == 0 || (l + 1) * width > column.size() || (r + 1) * width > column.size()) return;
    for (uint64_t j = 0; j < width; ++j) pull_together(column[l * width + j], column[r * width + j], c);
}

}  // namespace

double leaf_eb_factor(std::span<const DecisionTree> trees, double scale) {
    uint64_t c = 0;
    double s = 0.0, q = 0.0;
    for (const DecisionTree& t : trees)
        for (double v : t.values) {
            // One infinite or NaN value would spoil both sums, and with them the factor for the
            // whole tree.
            if (!std::isfinite(v)) continue;
            ++c;
            s += v;
            q += v * v;
        }
    if (c < 4) return 1.0;
    const double mean = s / double(c);
    // Rounding can take the difference slightly below 0 when the values are nearly equal. Values
    // 1, -1, 1, -1 at scale 1 give tau2 = 1 and a factor of 0.5.
    const double tau2 = std::max(q / double(c) - mean * mean, 0.0) * scale;
    // The floor of 0.1 keeps a tree from being wiped out when the spread is practically zero.
    return tau2 < 1e-12 ? 0.1 : tau2 / (tau2 + 1.0);
}

void leaf_eb_shrink(std::span<const DecisionTree> trees, const LeafEbSettings& s, DecisionTree& tree) {
    if (!s.enabled || trees.size() < s.min_trees) return;
    const double factor = leaf_eb_factor(trees, s.scale);
    if (std::abs(factor - 1.0) < 1e-9) return;
    scale_tree(tree, factor);
}

void LeafEbPrior::add(const DecisionTree& fitted) {
    auto take = [this](double v) {
        if (!std::isfinite(v)) return;
        ++count;
        sum_squares += v * v;
    };
    for (uint64_t v = 0; v < fitted.values.size(); ++v) {
        // A node with a lookup outputs its cells, not its value.
        if (v < fitted.cat_lookups.size() && fitted.cat_lookups[v]) {
            for (double b : fitted.cat_lookups[v]->bin_values) take(b);
            take(fitted.cat_lookups[v]->default_value);
        } else {
            take(fitted.values[v]);
        }
    }
}

double leaf_eb_factor(const LeafEbPrior& prior, double scale) {
    if (prior.count < 4) return 1.0;
    // No mean is subtracted: four values of 2 give tau2 = 4 at scale 1 and a factor of 0.8, where
    // a variance would be 0 and give 0.1.
    const double tau2 = std::max(prior.sum_squares / double(prior.count), 0.0) * scale;
    return tau2 < 1e-12 ? 0.1 : tau2 / (tau2 + 1.0);
}

double leaf_eb_shrink(const LeafEbPrior& prior, uint64_t n_trees, const LeafEbSettings& s, DecisionTree& tree) {
    if (!s.enabled || n_trees < s.min_trees) return 1.0;
    const double factor = leaf_eb_factor(prior, s.scale);
    if (std::abs(factor - 1.0) < 1e-9) return 1.0;
    scale_tree(tree, factor);
    return factor;
}

void smooth_sibling_leaves(DecisionTree& tree, double s) {
    const uint64_t n_nodes = tree.split_features.size();
    if (!(s > 0.0) || n_nodes == 0) return;
    // Each leaf covers half of s, so their sum is kept: 1 and 3 become 1.5 and 2.5 at s = 0.5, and
    // both 2 at s = 1.
    const double c = 0.5 * s;
    for (uint64_t p = 0; p < n_nodes; ++p) {
        if (is_leaf(tree, p)) continue;
        // Child indices are checked before is_leaf reads split_features at them.
        const uint64_t l = tree.left_children[p], r = tree.right_children[p];
        if (l >= n_nodes || r >= n_nodes || !is_leaf(tree, l) || !is_leaf(tree, r)) continue;
        pull_together(tree.values[l], tree.values[r], c);
        if (!tree.ramp_slopes.empty()) pull_blocks(tree.ramp_slopes, tree.ramp_k, l, r, c);
        pull_blocks(tree.leaf_pair_slopes, 1, l, r, c);
        pull_blocks(tree.quad_slopes, tree.quad_n_interactions, l, r, c);
    }
}

void sign_confidence_scale(DecisionTree& tree, const BinnedData& data, std::span<const double> vec, uint64_t n,
                           double gamma, bool binary) {
    if (!(gamma > 0.0) || !binary) return;
    const uint64_t n_nodes = tree.split_features.size();
    std::vector<int64_t> net(n_nodes, 0), count(n_nodes, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t leaf = find_leaf_binned(tree, data, i);
        if (vec[i] > 0.0) ++net[leaf];
        else if (vec[i] < 0.0) --net[leaf];
        // Rows with a zero entry count here but not in net, so they lower the confidence.
        ++count[leaf];
    }
    for (uint64_t v = 0; v < n_nodes; ++v) {
        // A leaf without rows keeps its value, which also avoids dividing by 0.
        if (!is_leaf(tree, v) || count[v] <= 0) continue;
        // Six positive, two negative and two zero rows give 4 / 10 = 0.4, or 0.16 at gamma 2; an
        // even split gives 0 and silences the leaf.
        const double base = double(std::abs(net[v])) / double(count[v]);
        const double factor = gamma == 1.0 ? base : std::pow(base, gamma);
        tree.values[v] *= factor;
        scale_leaf_terms(tree, v, factor);
    }
}

void cap_newton_decrement(DecisionTree& tree, double lambda, double cap, std::span<const double> output_size) {
    if (!(cap > 0.0) || tree.values.empty() || tree.node_h_sum.empty()) return;
    for (uint64_t i = 0; i < tree.values.size(); ++i) {
        const double H = i < tree.node_h_sum.size() ? tree.node_h_sum[i] : 0.0;
        // Skips nodes whose curvature is too small or negative for the square root and division
        // below.
        if (lambda + H <= 1e-12) continue;
        // The node's Newton decrement |v| sqrt(lambda + H) stays within the cap.
        const double limit = cap / std::sqrt(lambda + H);
        // Sizes are used only with exactly one per node; an empty or mismatched span falls back to
        // |value|.
        const double v = output_size.size() == tree.values.size() ? output_size[i] : std::abs(tree.values[i]);
        if (!(limit > 0.0) || !(v > limit)) continue;
        scale_leaf_output(tree, i, limit / v);
    }
}

}  // namespace korvane
