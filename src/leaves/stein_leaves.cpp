/*
 * Pulls noisy leaf values together by an amount that depends on how far they spread compared with
 * the noise in the gradients. The entry point at the end sums gradients and hessians per node,
 * notes each row's leaf, derives one noise variance from these and hands the sums to one of two
 * shrinkers. The per-leaf shrinker needs sums at the leaves only, while the per-level one also
 * needs them at the ancestors, so the summing differs between the modes. Both write only to leaves
 * with a positive hessian sum.
 */
#include "leaves/stein_leaves.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "numeric/argsort_by_key.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr double kNoiseFloor = 1e-12;
constexpr double kNoiseMin = 0.02;  // classification gradients are never that clean
constexpr double kNoiseMax = 2.0;
// Levels are pooled until a group holds this many nodes, so that one
// shrinkage factor is estimated from enough contrasts.
constexpr uint64_t kMinGroupNodes = 6;

bool is_leaf(const DecisionTree& t, uint64_t v) { return t.split_features[v] == LEAF_FEATURE; }

// Per-row noise of the gradients around each leaf's Newton fit, per unit of
// hessian: sum (g - (G/H) h)^2 / sum h over the rows whose leaf has H > 0.
double noise_variance(std::span<const double> grad, std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint32_t> leaf_of_row, std::span<const double> G, std::span<const double> H,
                      bool clamp) {
    // The fit G/H leaves lambda out, so regularisation does not count as noise. Two rows with g =
    // 1 and -1 and h = 1 in one leaf give G = 0, rr = 2, hh = 2 and a variance of 1.
    double rr = 0.0, hh = 0.0;
    for (uint64_t j = 0; j < rows.size(); ++j) {
        const uint32_t l = leaf_of_row[j];
        if (!(H[l] > 0.0)) continue;
        const uint32_t i = rows[j];
        const double r = grad[i] - (G[l] / H[l]) * hess[i];
        rr += r * r;
        hh += hess[i];
    }
    const double s2 = rr / std::max(hh, 1e-12);
    return clamp ? std::clamp(s2, kNoiseMin, kNoiseMax) : std::max(s2, kNoiseFloor);
}

void shrink_per_leaf(DecisionTree& t, std::span<const double> G, std::span<const double> H, double lambda,
                     double sigma2) {
    // Needs at least four considered leaves, which the caller checks: L - 3 is unsigned and would
    // wrap below that.
    uint64_t L = 0;
    double S = 0.0, SG = 0.0, SH = 0.0;
    for (uint64_t v = 0; v < t.values.size(); ++v) {
        if (!is_leaf(t, v) || !(H[v] > 0.0)) continue;
        ++L;
        S += G[v] * G[v] / (lambda + H[v]);
        SG += G[v];
        SH += lambda + H[v];
    }
    SH = std::max(SH, 1e-12);
    // Equals the spread of the Newton values around the pooled one, weighted by lambda + H;
    // rounding can push it below 0. With L = 4, sigma2 = 0.5 and B = 2 the factor is 1 - 0.5 / 2 =
    // 0.75, and B near 0 sends the leaves to the pooled value.
    const double B = std::max(S - SG * SG / SH, 0.0);
    // Positive-part James-Stein factor toward the pooled Newton value.
    const double c = std::max(1.0 - double(L - 3) * sigma2 / std::max(B, 1e-12), 0.0);
    if (c >= 1.0) return;
    const double pooled = -SG / SH;
    for (uint64_t v = 0; v < t.values.size(); ++v)
        if (is_leaf(t, v) && H[v] > 0.0) t.values[v] = c * t.values[v] + (1.0 - c) * pooled;
}

// Must use the same leaf test as shrink_per_leaf, whose L - 3 relies on this count.
uint64_t considered_leaves(const DecisionTree& t, std::span<const double> H) {
    uint64_t L = 0;
    for (uint64_t v = 0; v < t.values.size(); ++v) L += is_leaf(t, v) && H[v] > 0.0;
    return L;
}

void shrink_per_level(DecisionTree& t, std::span<const double> G, std::span<const double> H, double lambda,
                      double sigma2) {
    const uint64_t n = t.split_features.size();
    constexpr uint32_t kNoParent = 0xFFFFFFFFu;
    std::vector<uint32_t> parent(n, kNoParent);
    std::vector<uint64_t> depth(n, 0);
    std::vector<uint32_t> stack{0};
    uint64_t D = 0;
    // Nodes the walk does not reach keep kNoParent and so stay out of the levels, as the root
    // does.
    while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        if (is_leaf(t, v)) continue;
        for (uint32_t c : {t.left_children[v], t.right_children[v]}) {
            if (c >= n) continue;
            parent[c] = v;
            depth[c] = depth[v] + 1;
            D = std::max(D, depth[c]);
            stack.push_back(c);
        }
    }
    // Values are recomputed from the sums, so the tree's stored values play no part in this mode.
    auto value = [&](uint64_t x) { return H[x] > 0.0 ? -G[x] / (lambda + H[x]) : 0.0; };
    std::vector<std::vector<uint32_t>> by_level(D + 1);
    for (uint32_t v = 0; v < n; ++v)
        if (parent[v] != kNoParent && H[v] > 0.0) by_level[depth[v]].push_back(v);

    std::vector<double> factor(D + 1, 1.0);
    uint64_t level = 1;
    // Levels of 2, 4 and 8 nodes form two groups: the first two levels together reach 6, the third
    // stands alone. The deepest group may stay smaller.
    while (level <= D) {
        uint64_t last = level, m = by_level[level].size();
        while (m < kMinGroupNodes && last < D) m += by_level[++last].size();
        double S = 0.0;
        for (uint64_t d = level; d <= last; ++d)
            for (uint32_t x : by_level[d]) {
                // Measured against the parent's unshrunk value, so a group's factor does not
                // depend on the levels above it.
                const double diff = value(x) - value(parent[x]);
                S += (lambda + H[x]) * diff * diff;
            }
        // Under three contrasts nothing is shrunk, which also keeps the unsigned m - 2 from
        // wrapping. With m = 6, sigma2 = 0.5 and S = 4 the factor is 1 - 0.5 * 4 / 4 = 0.5.
        const double f = m < 3 ? 1.0 : std::max(1.0 - sigma2 * double(m - 2) / std::max(S, 1e-12), 0.0);
        for (uint64_t d = level; d <= last; ++d) factor[d] = f;
        level = last + 1;
    }

    // Parents must come before their children, because each w builds on the parent's finished w.
    // With a root at 0.1, a child at 0.5 and factor 0.5, the child gets 0.1 + 0.5 * 0.4 = 0.3.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    argsort_by_u64_key(order, depth);
    std::vector<double> w(n, 0.0);
    for (uint32_t x : order)
        w[x] = parent[x] == kNoParent ? value(x)
                                      : w[parent[x]] + factor[depth[x]] * (value(x) - value(parent[x]));
    for (uint64_t v = 0; v < n; ++v)
        if (is_leaf(t, v) && H[v] > 0.0) t.values[v] = w[v];
}

}  // namespace

void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const SteinSettings& settings, std::span<const uint32_t> row_leaf) {
    const uint64_t n = tree.split_features.size();
    if (n == 0 || rows.empty()) return;
    // Too few contrasts to estimate a factor; going on would still overwrite the stored leaf
    // values with recomputed ones.
    if (settings.per_level && n < 4) return;
    std::vector<double> G(n, 0.0), H(n, 0.0);
    std::vector<uint32_t> leaf_of_row(rows.size());
    std::vector<uint32_t> parent;
    if (settings.per_level) {
        parent.assign(n, 0xFFFFFFFFu);
        for (uint32_t v = 0; v < n; ++v) {
            if (is_leaf(tree, v)) continue;
            if (tree.left_children[v] < n) parent[tree.left_children[v]] = v;
            if (tree.right_children[v] < n) parent[tree.right_children[v]] = v;
        }
    }
    for (uint64_t j = 0; j < rows.size(); ++j) {
        const uint32_t i = rows[j];
        // row_leaf is indexed by data row, leaf_of_row by position in rows.
        const uint32_t leaf = row_leaf.empty() ? static_cast<uint32_t>(find_leaf_binned(tree, binned, i)) : row_leaf[i];
        leaf_of_row[j] = leaf;
        // The per-level form sums along the whole path: the leaf and its ancestors.
        for (uint32_t v = leaf; v < n; v = settings.per_level ? parent[v] : 0xFFFFFFFFu) {
            G[v] += grad[i];
            H[v] += hess[i];
        }
    }
    if (!settings.per_level && considered_leaves(tree, H) < 4) return;
    // Has to wait until the sums are complete, since each residual uses its leaf's final G and H.
    const double sigma2 = noise_variance(grad, hess, rows, leaf_of_row, G, H, settings.clamp_noise);
    if (settings.per_level)
        shrink_per_level(tree, G, H, settings.lambda, sigma2);
    else
        shrink_per_leaf(tree, G, H, settings.lambda, sigma2);
}

}  // namespace korvane
