#include "multiclass/class_tree_leaves.hpp"

#include <stdexcept>

#include "grow/row_leaf_placement.hpp"
#include "tree/score_update.hpp"

namespace korvane {

void class_tree_leaves(ClassTreeLeaves& placed, const DecisionTree& tree, const BinnedData& binned,
                       std::span<uint32_t> leaf_of) {
    const uint64_t n = binned.n_rows;
    if (leaf_of.size() < n) throw std::logic_error("class tree leaves: fewer entries than rows");
    const std::span<uint32_t> rows = leaf_of.first(n);
    GrownLeaves& g = placed.grown;
    // The leaf-wise grower marks the rows it never saw as NOT_PLACED too.
    const bool by_row = placed.row_leaf.size() == n;
    if (!routes_as_grown(g, tree) || (!by_row && g.ranges.leaves.empty())) {
        find_leaves_binned(tree, binned, rows);
        return;
    }
    if (by_row) {
        fill_unplaced_leaves(tree, binned, placed.row_leaf, rows);
        return;
    }
    // A row sample leaves rows out all over, and walking the blocks that
    // hold them walks about every row: the placement would only add a pass.
    uint64_t held = 0;
    for (const LeafRowRange& leaf : g.ranges.leaves) held += leaf.end - leaf.start;
    if (held < n) {
        find_leaves_binned(tree, binned, rows);
        return;
    }
    place_leaf_rows(g.ranges.rows, g.ranges.leaves, rows);
    fill_unplaced_leaves(tree, binned, rows, rows);  // a bootstrap sample may still miss rows
}

}  // namespace korvane
