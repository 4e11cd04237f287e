/*
 * Copies the trees' leaf state and category lookups by value and writes them back by position, so
 * restore needs the same trees in the same order as copy saw.
 */
#include "multiclass/swept_leaf_state.hpp"

#include <algorithm>

namespace korvane {

void SweptLeafState::copy(std::span<const DecisionTree> trees) {
    leaves = copy_leaf_state(trees);
    lookups.resize(trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) lookups[i] = trees[i].cat_lookups;
}

void SweptLeafState::restore(std::span<DecisionTree> trees) const {
    restore_leaf_state(trees, leaves);
    const std::size_t n = std::min(trees.size(), lookups.size());
    for (std::size_t i = 0; i < n; ++i) trees[i].cat_lookups = lookups[i];
}

}  // namespace korvane
