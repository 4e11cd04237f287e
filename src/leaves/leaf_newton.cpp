/*
 * Recomputes and shrinks the values of a grown tree in place, and derives the table of ancestor
 * split features. The refits sum gradients and hessians per leaf from a row list, locating leaves
 * by traversal or from a ready row-to-leaf map, and store fresh counts and hessian sums along with
 * the values. Shrinkage by count and hierarchical shrinkage read those stored statistics, so they
 * should follow a refit whose rows they are meant to reflect.
 */
#include "leaves/leaf_newton.hpp"

#include <algorithm>
#include <cmath>

#include "grow/node_steps.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "split/split_gain.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

bool is_leaf(const DecisionTree& tree, uint64_t v) {
    return tree.split_features[v] == LEAF_FEATURE;
}

}  // namespace

// Multiplies the slopes of node v but not its value or lookup, which the callers handle
// themselves. Each column is bounds-checked because a tree may carry only some kinds of term,
// leaving the other columns empty or short.
void scale_leaf_terms(DecisionTree& tree, uint64_t v, double f) {
    const uint64_t k = tree.ramp_k;
    for (uint64_t j = 0; j < k; ++j) {
        uint64_t t = v * k + j;
        if (t < tree.ramp_slopes.size()) tree.ramp_slopes[t] *= f;
    }
    if (v < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[v] *= f;
    const uint64_t m = tree.quad_n_interactions;
    for (uint64_t i = 0; i < m; ++i) {
        uint64_t t = v * m + i;
        if (t < tree.quad_slopes.size()) tree.quad_slopes[t] *= f;
    }
}

namespace {

// The Newton values from each row's leaf: leaf(r) for every r of `rows`,
// its sums added in list order.
template <class LeafOf>
void refit_newton_from(DecisionTree& tree, LeafOf leaf_of, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                       double blend, double l1, bool poisson) {
    const uint64_t n_nodes = tree.split_features.size();
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
    std::vector<uint32_t> C(n_nodes, 0);
    for (uint32_t r : rows) {
        const uint64_t leaf = leaf_of(r);
        G[leaf] += grad[r];
        H[leaf] += hess[r];
        C[leaf] += 1;
    }
    for (uint64_t v = 0; v < n_nodes; ++v) {
        // Leaves without rows, or whose hessian sum is zero, negative or NaN, keep their old value
        // and statistics.
        if (!is_leaf(tree, v) || !(H[v] > 0.0)) continue;
        tree.node_h_sum[v] = H[v];
        tree.node_count[v] = C[v];
        const double c = static_cast<double>(C[v]);
        const double S = threshold_grad(G[v], l1);
        // Leaves with fewer than 10 rows get lambda * 10 / C.
        const double ridge = lambda * std::max(10.0 / c, 1.0);
        double x = -S / (H[v] + ridge);
        // Takes the raw G with l1, not the thresholded S; x is the Newton value it starts from.
        if (poisson) x = poisson_leaf_value(x, G[v], H[v], ridge, l1);
        if (blend > 0.0) {
            // The more rows, the more the new value counts: blend = 10 and c = 30 keep a quarter
            // of the old value.
            const double w = c / (blend + c);
            tree.values[v] = w * x + (1.0 - w) * tree.values[v];
        } else {
            tree.values[v] = x;
        }
    }
}

}  // namespace

void refit_leaf_values_newton(DecisionTree& tree, const BinnedData& data,
                              std::span<const double> grad, std::span<const double> hess,
                              std::span<const uint32_t> rows, double lambda, double blend,
                              double l1, bool poisson) {
    refit_newton_from(
        tree, [&](uint32_t r) { return find_leaf_binned(tree, data, r); }, grad, hess, rows, lambda, blend, l1,
        poisson);
}

void refit_leaf_values_newton_at(DecisionTree& tree, std::span<const uint32_t> leaf_of,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::span<const uint32_t> rows, double lambda, double blend, double l1,
                                 bool poisson) {
    // leaf_of is indexed by row id, not by position in rows, so it must reach the largest id
    // listed.
    refit_newton_from(
        tree, [&](uint32_t r) { return uint64_t{leaf_of[r]}; }, grad, hess, rows, lambda, blend, l1, poisson);
}

void refit_leaf_values_grown(DecisionTree& tree, std::span<const uint32_t> leaf_of, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                             double l1, bool poisson) {
    const uint64_t n_nodes = tree.split_features.size();
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
    std::vector<uint32_t> C(n_nodes, 0);
    for (uint32_t r : rows) {
        const uint32_t leaf = leaf_of[r];
        G[leaf] += grad[r];
        H[leaf] += hess[r];
        C[leaf] += 1;
    }
    for (uint64_t v = 0; v < n_nodes; ++v) {
        // Unlike the Newton refit above, one row is enough to replace the value, whatever the
        // hessian sum; there is no blending with the old value.
        if (!is_leaf(tree, v) || C[v] == 0) continue;
        tree.node_h_sum[v] = H[v];
        tree.node_count[v] = C[v];
        tree.values[v] = node_value(G[v], H[v], C[v], lambda, l1, poisson);
    }
}

void refit_internal_values_grown(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                                 double l1, bool poisson) {
    const uint64_t n_nodes = tree.split_features.size();
    // A lone root has no internal node to refit.
    if (n_nodes < 2) return;
    std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0);
    std::vector<uint64_t> C(n_nodes, 0);
    for (uint32_t r : rows) {
        const uint64_t leaf = find_leaf_binned(tree, data, r);
        G[leaf] += grad[r];
        H[leaf] += hess[r];
        C[leaf] += 1;
    }
    // Parents from the child links; the sums climb from each leaf.
    std::vector<uint64_t> parent(n_nodes, n_nodes);
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (is_leaf(tree, v)) continue;
        const uint64_t l = tree.left_children[v], r = tree.right_children[v];
        if (l < n_nodes) parent[l] = v;
        if (r < n_nodes) parent[r] = v;
    }
    std::vector<double> GI(n_nodes, 0.0), HI(n_nodes, 0.0);
    std::vector<uint64_t> CI(n_nodes, 0);
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (!is_leaf(tree, v) || C[v] == 0) continue;
        uint64_t steps = 0;
        // The step limit ends the walk even if the child links form a cycle.
        for (uint64_t u = parent[v]; u < n_nodes && steps < n_nodes; u = parent[u], ++steps) {
            GI[u] += G[v];
            HI[u] += H[v];
            CI[u] += C[v];
        }
    }
    for (uint64_t v = 0; v < n_nodes; ++v) {
        // Leaves are skipped, so their values stay as an earlier refit left them.
        if (is_leaf(tree, v) || CI[v] == 0) continue;
        if (v < tree.node_h_sum.size()) tree.node_h_sum[v] = HI[v];
        if (v < tree.node_count.size()) tree.node_count[v] = static_cast<uint32_t>(CI[v]);
        tree.values[v] = node_value(GI[v], HI[v], CI[v], lambda, l1, poisson);
    }
}

void shrink_leaves_by_count(DecisionTree& tree, double k) {
    // Also returns for a NaN k.
    if (!(k > 0.0)) return;
    const uint64_t n_nodes = std::min(tree.split_features.size(), tree.node_count.size());
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (!is_leaf(tree, v) || tree.node_count[v] == 0) continue;
        double n = static_cast<double>(tree.node_count[v]);
        // Pulls the whole leaf output towards 0, with value, lookup and slopes sharing one factor
        // so its shape is kept: k = 10 and n = 30 give 0.75.
        double w = n / (k + n);
        if (w >= 0.999999) continue;
        tree.values[v] *= w;
        if (v < tree.cat_lookups.size() && tree.cat_lookups[v]) {
            for (double& b : tree.cat_lookups[v]->bin_values) b *= w;
            tree.cat_lookups[v]->default_value *= w;
        }
        scale_leaf_terms(tree, v, w);
    }
}

// Pulls each node towards its parent's already shrunk value, top down, so a change near the root
// carries through to the leaves. Start at node 0, whose value stays fixed and for which parent is
// not read.
void hierarchical_shrink(DecisionTree& tree, uint64_t node, double parent, double strength) {
    // Recursion on the left branch only (one frame per level); the right
    // child continues in this frame.
    while (node < tree.values.size()) {
        const uint64_t v = node;
        double n = v < tree.node_count.size() ? static_cast<double>(tree.node_count[v]) : 0.0;
        double hn = v < tree.node_h_sum.size() ? tree.node_h_sum[v] : 0.0;
        // The NaN test is needed because std::max(NaN, 0.0) returns NaN.
        hn = std::isnan(hn) ? 0.0 : std::max(hn, 0.0);
        const double old = tree.values[v];
        double f = 1.0;
        double now = old;
        if (v != 0) {
            double d = old - parent;
            // A large, well-supported difference weakens the shrinkage, dividing strength by at
            // most 13. With n = 10, strength = 10, d = 2 and hn = 4 the product is 2 * 2 = 4, so f
            // = 10 / (10 + 10 / 5), about 0.83. A node without rows takes its parent's value.
            f = n == 0.0 ? 0.0
                         : n / (n + strength /
                                        (1.0 + std::min(std::abs(d) *
                                                            std::sqrt(std::max(hn, 0.25 * n)),
                                                        12.0)));
            now = parent + f * d;
            tree.values[v] = now;
        }
        if (v < tree.split_features.size() && !is_leaf(tree, v)) {
            hierarchical_shrink(tree, tree.left_children[v], now, strength);
            node = tree.right_children[v];
            parent = now;
            continue;
        }
        if (v < tree.cat_lookups.size() && tree.cat_lookups[v]) {
            CatLookup& lk = *tree.cat_lookups[v];
            // Lookup entries are full outputs, so their distance from the old value is scaled and
            // re-based on the new one: old = 1, now = 0.5, f = 0.5 turn 1.4 into 0.7. Slopes are
            // offsets already and only need the factor.
            for (double& b : lk.bin_values) b = now + f * (b - old);
            lk.default_value = now + f * (lk.default_value - old);
        }
        scale_leaf_terms(tree, v, f);
        return;
    }
}

void shrink_leaves_by_variance(DecisionTree& tree, const BinnedData& data,
                               std::span<const double> grad, std::span<const uint32_t> rows,
                               double power) {
    if (!(power > 0.0)) return;
    const uint64_t n_nodes = tree.split_features.size();
    std::vector<double> S(n_nodes, 0.0), Q(n_nodes, 0.0), C(n_nodes, 0.0);
    for (uint32_t r : rows) {
        const uint64_t leaf = find_leaf_binned(tree, data, r);
        S[leaf] += grad[r];
        Q[leaf] += grad[r] * grad[r];
        C[leaf] += 1.0;
    }
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (!is_leaf(tree, v) || C[v] < 2.0) continue;
        const double m = S[v] / C[v];
        const double m2 = m * m;
        // Rounding can push the difference slightly below zero, hence the floor.
        const double var = std::max(Q[v] / C[v] - m2, 0.0);
        // Compares the squared mean gradient with the variance of that mean. Gradients 1 and 3
        // give m2 = 4, var = 1 and den = 4.5, so the factor is about 0.89 before the power;
        // noisier leaves shrink more.
        const double den = m2 + var / C[v];
        const double factor = den > 1e-30 ? std::min(m2 / den, 1.0) : 1.0;
        tree.values[v] *= std::pow(factor, power);
    }
}

void scale_tree(DecisionTree& tree, double factor) {
    // Internal node values are scaled too, so they stay comparable with the leaves.
    for (double& x : tree.values) x *= factor;
    for (double& x : tree.ramp_slopes) x *= factor;
    for (double& x : tree.leaf_pair_slopes) x *= factor;
    for (double& x : tree.quad_slopes) x *= factor;
    for (auto& lk : tree.cat_lookups) {
        if (!lk) continue;
        for (double& b : lk->bin_values) b *= factor;
        lk->default_value *= factor;
    }
}

std::vector<uint32_t> node_row_table(const DecisionTree& tree, uint64_t depth) {
    const uint64_t n_nodes = tree.split_features.size();
    const uint64_t K = depth;
    std::vector<uint32_t> table(n_nodes * K, NO_FEATURE);
    if (K == 0) return table;
    // A child's id is always above its parent's, so the parent's row is
    // final by the time it is copied.
    for (uint64_t p = 0; p < n_nodes; ++p) {
        if (is_leaf(tree, p)) continue;
        const uint32_t f = tree.split_features[p];
        for (uint64_t c : {uint64_t{tree.left_children[p]}, uint64_t{tree.right_children[p]}}) {
            if (c >= n_nodes) continue;
            // A child's row is its parent's split feature followed by the parent's own row shifted
            // by one, dropping the oldest entry. With K = 2, a root split on 5 and its child on 3
            // give the grandchild {3, 5}. The root's row stays NO_FEATURE, as do slots beyond the
            // available ancestors.
            table[c * K] = f;
            for (uint64_t j = 1; j < K; ++j) table[c * K + j] = table[p * K + j - 1];
        }
    }
    return table;
}

}  // namespace korvane
