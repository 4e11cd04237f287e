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
                             double alpha, std::span<double> g) {
    if (previous.empty()) return;
    // A share above one would reverse each leaf's mean gradient: whatever
    // the last tree fitted, the next would push back the other way, and a
    // residual in its leaves (a common offset included) would grow by a
    // factor 1 + rate * (share - 1) every round.
    const double c = std::min(alpha / double(previous.size()), 1.0);
    const std::size_t n = std::min<std::size_t>(g.size(), data.n_rows);
    std::vector<uint32_t> leaf(n);
    std::vector<double> sum;
    std::vector<uint64_t> count;
    for (const DecisionTree& tree : previous) {
        const uint64_t n_nodes = tree.values.size();
        if (n_nodes < 2) continue;
        // Routing is the costly part and runs in parallel; the sums are
        // taken in row order on this thread.
        platform::parallel_for(0, n, kLeafChunk, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) leaf[i] = uint32_t(find_leaf_binned(tree, data, i));
        });
        sum.assign(n_nodes, 0.0);
        count.assign(n_nodes, 0);
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum[leaf[i]] += g[i];
            ++count[leaf[i]];
            total += g[i];
        }
        // The leaves' means less the mean of all rows: a gradient shared by
        // every row lies in any tree's leaves, and removing it would keep the
        // model from ever moving its overall level (a fit from a starting
        // margin far from the labels stayed there), as a tree of one leaf
        // removes nothing.
        const double mean = n > 0 ? total / double(n) : 0.0;
        for (uint64_t v = 0; v < n_nodes; ++v)
            if (count[v] > 0) sum[v] = sum[v] / double(count[v]) - mean;
        for (std::size_t i = 0; i < n; ++i) g[i] -= c * sum[leaf[i]];
    }
}

}  // namespace korvane
