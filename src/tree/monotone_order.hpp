// Holding a tree's output in order along its monotone-constrained features.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.hpp"

namespace korvane {

// Clamps the tree's values so that its output never falls (constraint > 0)
// or rises (< 0) as a constrained feature's bin grows, whatever splits on
// other features lie below: each node carries bounds [lower, upper] on the
// values of its subtree, and a threshold split on a constrained feature
// bounds its two sides at the midpoint between the lower-bin side's extreme
// leaf and the upper-bin side's (clamped; for an increasing feature the
// lower side's highest and the upper side's lowest), the lower-bin side from
// above for an increasing feature, from below for a decreasing one; passes
// repeat until one moves nothing. A check made split by split is not enough: a lower split's
// upper child can pass the lower child of another subtree on the same
// feature. Leaf and internal values are clamped into their node's bounds, a
// leaf's lookup cells too; a lookup whose cells run along a constrained
// feature is dropped (its leaf keeps the plain value). Idempotent: a tree
// already in order with bounds this rule gives is left as it is.
// Rows missing the feature take the split's missing side and are not part
// of the order. A split on the running score counts as an increasing one
// (the score follows every constrained feature its way). Leaf terms that
// vary inside a leaf (ramps, slopes, experts' terms) are not held to it. Features past the end of `monotone` and categorical ones
// (`is_categorical`, by feature) are free; a tree with no constrained split
// is not touched. Returns whether any value (or lookup) changed.
bool keep_monotone_order(DecisionTree& tree, std::span<const int8_t> monotone,
                         const std::vector<bool>& is_categorical);

// Whether any entry of `monotone` is not 0.
bool any_monotone_constraint(std::span<const int8_t> monotone);

}  // namespace korvane
