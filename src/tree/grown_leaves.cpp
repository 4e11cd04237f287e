/*
 * Copies a tree's routing fields beside the leaves found while growing it, and later hands out the
 * row ids only if those fields still compare equal.
 */
#include "tree/grown_leaves.hpp"

#include "tree/traverse_binned.hpp"

namespace korvane {

void keep_grown_routing(GrownLeaves& g, const DecisionTree& t) {
    if (!tree_is_plain(t)) {
        g.row_leaf.clear();
        g.ranges.leaves.clear();
        return;
    }
    g.split_features = t.split_features;
    g.split_bins = t.split_bins;
    g.left_children = t.left_children;
    g.right_children = t.right_children;
    g.missing_goes_left = t.missing_goes_left;
    g.is_cat_split = t.is_cat_split;
    g.cat_left_masks = t.cat_left_masks;
}

bool routes_as_grown(const GrownLeaves& g, const DecisionTree& t) {
    // Node values are not compared, so a tree with rescaled leaves still matches, while one
    // changed split or child fails.
    return tree_is_plain(t) && t.split_features == g.split_features && t.split_bins == g.split_bins &&
           t.left_children == g.left_children && t.right_children == g.right_children &&
           t.missing_goes_left == g.missing_goes_left && t.is_cat_split == g.is_cat_split &&
           t.cat_left_masks == g.cat_left_masks;
}

std::span<const uint32_t> leaves_if_routed_as_grown(const GrownLeaves& g, const DecisionTree& t) {
    // An empty span can also mean that row_leaf itself is empty, with the leaves held in ranges.
    if (!routes_as_grown(g, t)) return {};
    return g.row_leaf;
}

}  // namespace korvane
