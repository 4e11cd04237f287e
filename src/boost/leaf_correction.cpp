#include "boost/leaf_correction.hpp"

#include <vector>

#include "leaves/leaf_newton.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"

namespace korvane {

void run_leaf_correction(DecisionTree& tree, const BinnedData& data, const RoundGradientInputs& gradients,
                         std::span<const double> round_grad, std::span<const uint32_t> all_rows,
                         std::span<double> train_scores, double scale, const LeafCorrectionSettings& s,
                         std::span<const uint32_t> row_leaf) {
    if (s.passes == 0) return;
    const uint64_t n = train_scores.size();
    const bool placed = row_leaf.size() == n;
    auto add_tree = [&](double f) {
        if (placed)
            add_tree_predictions_cached(tree, data, row_leaf, train_scores, f);
        else
            add_tree_predictions_binned(tree, data, train_scores, f);
    };
    std::vector<double> g(n), h(n);
    for (uint64_t pass = 0; pass < s.passes; ++pass) {
        compute_round_gradients(gradients, train_scores, g, h);
        add_tree(-scale);
        // Leaves no row reaches keep their values: in the refit's units
        // for the while.
        const bool shared = s.share != 1.0;
        if (shared) scale_tree(tree, 1.0 / s.share);
        if (placed)
            refit_leaf_values_newton_at(tree, row_leaf, g, h, all_rows, s.lambda, 0.0, s.l1, s.poisson);
        else
            refit_leaf_values_newton(tree, data, g, h, all_rows, s.lambda, 0.0, s.l1, s.poisson);
        // The Newton refit replaced the values the experts were fitted
        // around, so they are fitted again on the same gradients.
        if (s.experts) fit_leaf_experts(tree, data, g, h, all_rows, *s.experts);
        if (s.leaf_var_shrink > 0.0) shrink_leaves_by_variance(tree, data, round_grad, all_rows, s.leaf_var_shrink);
        keep_monotone_order(tree, s.monotone, data.is_categorical);
        if (shared) scale_tree(tree, s.share);
        add_tree(scale);
    }
}

}  // namespace korvane
