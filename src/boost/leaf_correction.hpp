// Leaf correction passes: a new tree's leaves are refitted against
// gradients taken with the tree already in the training scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/round_gradients.hpp"
#include "data/binned_data.hpp"
#include "leaves/leaf_experts.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct LeafCorrectionSettings {
    uint64_t passes = 0;
    double lambda = 1.0;           // the round's
    double l1 = 0.0;
    double leaf_var_shrink = 0.0;  // > 0: shrink by the round's gradient noise after each refit
    std::optional<LeafExpertSettings> experts;  // present: the leaf experts are refitted after the values
    // The tree's share of its round (1 / the round's tree count): the
    // refit, a whole Newton step, is scaled by it as the grown tree was.
    double share = 1.0;
    std::span<const int8_t> monotone = {};  // the order each refit keeps (keep_monotone_order)
    bool poisson = false;                   // the Poisson loss's refit (refit_leaf_values_newton)
};

// Each pass: gradients g, h at the scores (which hold `scale` x tree), the
// tree taken out, its leaves refitted by Newton on every row (then its leaf
// experts, on the same gradients) and scaled by the share, the tree put back. round_grad are the gradients the tree was grown from.
// `row_leaf`, when it holds one leaf per row, is where each row goes (the
// route of a tree with score splits) in place of a walk of the tree's bins.
void run_leaf_correction(DecisionTree& tree, const BinnedData& data, const RoundGradientInputs& gradients,
                         std::span<const double> round_grad, std::span<const uint32_t> all_rows,
                         std::span<double> train_scores, double scale, const LeafCorrectionSettings& s,
                         std::span<const uint32_t> row_leaf = {});

}  // namespace korvane
