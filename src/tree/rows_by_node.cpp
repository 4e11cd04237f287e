/*
 * Groups rows by leaf in two passes, keeping each leaf so the tree is walked once per row.
 */
#include "tree/rows_by_node.hpp"

#include "tree/traverse_binned.hpp"

namespace korvane {

RowsByNode rows_by_node(const DecisionTree& tree, const BinnedData& data, std::span<const uint32_t> rows) {
    const uint64_t n_nodes = tree.split_features.size();
    RowsByNode out;
    out.offsets.assign(n_nodes + 1, 0);
    out.rows.resize(rows.size());
    if (n_nodes == 0) return out;
    std::vector<uint32_t> leaf(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        leaf[i] = static_cast<uint32_t>(find_leaf_binned(tree, data, rows[i]));
        // Counted one slot up, so the running sum turns counts into starts: leaves 2, 1, 2 of
        // three nodes give 0, 0, 1, 2, then 0, 0, 1, 3.
        ++out.offsets[leaf[i] + 1];
    }
    for (uint64_t v = 0; v < n_nodes; ++v) out.offsets[v + 1] += out.offsets[v];
    // Write cursors are a copy, since offsets must keep the starts; filling in list order keeps
    // each node's rows in that order.
    std::vector<uint64_t> next(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) out.rows[next[leaf[i]]++] = rows[i];
    return out;
}

}  // namespace korvane
