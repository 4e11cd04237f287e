#include "boost/leaf_steps.hpp"

#include <vector>

#include "leaves/leaf_newton.hpp"
#include "leaves/leaf_output_bound.hpp"
#include "leaves/leaf_post_steps.hpp"
#include "leaves/stein_leaves.hpp"

namespace korvane {

RobustLeafSettings robust_leaf_settings(const KorvaneModel& m) {
    RobustLeafSettings s{m.honest_tau,    m.leaf_trim_pct,            m.leaf_median_blend,
                         m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, m.leaf_median};
    s.poisson = m.task == "poisson";
    return s;
}

ExpertSettings expert_settings(const KorvaneModel& m) {
    ExpertSettings s;
    s.max_terms = m.expert_max_terms;
    s.min_leaf = m.expert_min_leaf;
    s.min_cal = m.expert_min_cal;
    s.ridge_lambda = m.expert_ridge_lambda;
    s.alpha_max = m.expert_alpha_max;
    s.param_penalty = m.expert_param_penalty;
    s.se_multiplier = m.expert_se_multiplier;
    s.epsilon = m.expert_epsilon;
    s.shadow_trials = m.expert_shadow_trials;
    s.learning_rate = m.learning_rate;
    s.seed = m.seed;
    s.binary = m.task == "binary";
    return s;
}

namespace {

// The robust settings of a tree's refit after growth.
RobustLeafSettings tree_refit_settings(const KorvaneModel& m, bool within_newton) {
    RobustLeafSettings robust = robust_leaf_settings(m);
    // A binary leaf's per-row steps are two-moded too (1/p for its
    // positives, -1/(1 - p) for its negatives): the median or a clipped mean
    // is the majority's step, not 0 where the Newton step is, and a tree
    // without splits ran the level off the prior round after round. The
    // estimate only tempers the Newton step there, as for a class's trees.
    robust.within_newton = within_newton || (m.task == "binary" && robust_estimator(robust) != RobustEstimator::Newton);
    return robust;
}

}  // namespace

bool refit_tree_leaves(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> growing, std::span<const uint32_t> honest, double lambda,
                       bool within_newton) {
    RobustLeafSettings robust = tree_refit_settings(m, within_newton);
    if (m.honest) {
        refit_leaf_values_robust(tree, data, grad, hess, honest, lambda, robust);
    } else if (robust_refit_requested(robust)) {
        robust.honest_tau = 0.0;
        const std::vector<double> before(tree.values);
        refit_leaf_values_robust(tree, data, grad, hess, growing, lambda, robust);
        return tree.values != before;
    }
    return false;
}

void stein_tree_leaves(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> growing, double lambda) {
    if (!m.stein_leaves || m.honest) return;
    stein_shrink_leaves(tree, data, grad, hess, growing,
                        SteinSettings{lambda, m.task != "regression", m.stein_levels});
}

void estimate_leaves_on_route(const KorvaneModel& m, DecisionTree& tree, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows,
                              std::span<const uint32_t> honest, double lambda, const BinnedData& data,
                              std::span<const uint32_t> row_leaf) {
    if (m.honest) {
        refit_leaf_values_robust(tree, data, grad, hess, honest, lambda, tree_refit_settings(m, false), row_leaf);
        return;
    }
    refit_leaf_values_grown(tree, row_leaf, grad, hess, rows, lambda, m.l1_reg);
    const RobustLeafSettings robust = robust_leaf_settings(m);
    if (robust_refit_requested(robust)) {
        RobustLeafSettings s = robust;
        s.honest_tau = 0.0;
        // Rows gathered by their margin carry two-moded per-row steps (the
        // many the model already fits, the few it does not): a median or
        // trimmed step there can point against the leaf's gradient sum and
        // push the fitted rows further each round. It only tempers the
        // Newton step.
        s.within_newton = true;
        refit_leaf_values_robust(tree, data, grad, hess, rows, lambda, s, row_leaf);
    }
    if (m.stein_leaves)
        stein_shrink_leaves(tree, data, grad, hess, rows, SteinSettings{lambda, m.task != "regression", m.stein_levels},
                            row_leaf);
}

double late_post_steps(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, uint64_t n_rows, const LeafEbPrior& prior) {
    const double eb_factor =
        leaf_eb_shrink(prior, m.trees.size(), LeafEbSettings{m.leaf_eb, m.leaf_eb_min_trees, m.leaf_eb_scale}, tree);
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    sign_confidence_scale(tree, data, grad, n_rows, m.sign_confidence_gamma, m.task == "binary");
    if (m.newton_decrement_cap > 0.0)
        cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap, leaf_output_sizes(tree, data, n_rows));
    return eb_factor;
}

}  // namespace korvane
