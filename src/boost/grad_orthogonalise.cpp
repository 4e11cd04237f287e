#include "boost/grad_orthogonalise.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {
constexpr std::size_t kLeafChunk = 4096;
}

void orthogonalise_gradients(std::span<const DecisionTree> previous, const BinnedData& data,
                             double alpha, std::span<double> g, std::span<const double> h) {
    // h empty: every row weighs 1, and the leaf's step is its mean gradient.
    if (previous.empty()) return;
    // A share above one would reverse each leaf's mean gradient: whatever
    // the last tree fitted, the next would push back the other way, and a
    // residual in its leaves (a common offset included) would grow by a
    // factor 1 + rate * (share - 1) every round.
    const double c = std::min(alpha / double(previous.size()), 1.0);
    const bool unit = h.empty();
    const std::size_t n = std::min<std::size_t>(g.size(), data.n_rows);
    std::vector<uint32_t> leaf(n);
    std::vector<double> sum, hess;
    for (const DecisionTree& tree : previous) {
        const uint64_t n_nodes = tree.values.size();
        if (n_nodes < 2) continue;
        // Routing is the costly part and runs in parallel; the sums are
        // taken in row order on this thread.
        platform::parallel_for(0, n, kLeafChunk, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) leaf[i] = uint32_t(find_leaf_binned(tree, data, i));
        });
        sum.assign(n_nodes, 0.0);
        hess.assign(n_nodes, 0.0);
        double total = 0.0, total_h = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum[leaf[i]] += g[i];
            const double w = unit ? 1.0 : h[i];
            hess[leaf[i]] += w;
            total += g[i];
            total_h += w;
        }
        // Weighed by hessian, what a leaf fitted is its Newton step
        // G_L / H_L and a row gives back h_i times it: as a plain mean, a
        // row of low Poisson mean took a share of its leaf's high counts far
        // beyond its own hessian, its Newton ratio g/h ran away and the
        // next leaves over such rows stepped without bound.
        // The leaves' steps less the step of all rows: a gradient shared by
        // every row lies in any tree's leaves, and removing it would keep
        // the model from ever moving its overall level (a fit from a
        // starting margin far from the labels stayed there), as a tree of
        // one leaf removes nothing.
        if (!(total_h > 0.0)) continue;
        const double mean = total / total_h;
        for (uint64_t v = 0; v < n_nodes; ++v) sum[v] = hess[v] > 0.0 ? sum[v] / hess[v] - mean : 0.0;
        for (std::size_t i = 0; i < n; ++i) g[i] -= c * (unit ? 1.0 : h[i]) * sum[leaf[i]];
    }
}

}  // namespace korvane
