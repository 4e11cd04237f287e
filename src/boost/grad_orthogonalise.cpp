#include "boost/grad_orthogonalise.hpp"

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
    const double c = alpha / double(previous.size());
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
        for (std::size_t i = 0; i < n; ++i) {
            sum[leaf[i]] += g[i];
            ++count[leaf[i]];
        }
        for (uint64_t v = 0; v < n_nodes; ++v)
            if (count[v] > 0) sum[v] /= double(count[v]);
        for (std::size_t i = 0; i < n; ++i) g[i] -= c * sum[leaf[i]];
    }
}

}  // namespace korvane
