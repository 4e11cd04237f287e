// The leaf state of the trees at the best round of a fit with in-loop
// refine sweeps, which change earlier trees in later rounds.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "boost/refine_sweep.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Values, hessian sums and counts, and the lookup cells a class level moves.
struct SweptLeafState {
    std::vector<TreeLeafState> leaves;
    std::vector<std::vector<std::optional<CatLookup>>> lookups;

    void copy(std::span<const DecisionTree> trees);
    // Puts the copied state back into the first trees (as many as both hold).
    void restore(std::span<DecisionTree> trees) const;
};

}  // namespace korvane
