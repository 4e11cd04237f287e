/*
 * Fills the depth-wise grower's parameter record from a few settings and grows one tree, with the
 * L1 penalty, random strength and categorical smoothing at zero and the per-level column sampling
 * at 1.
 */
#include "features/preliminary_tree.hpp"

#include "grow/grow_depthwise.hpp"

namespace korvane {

DecisionTree grow_preliminary_tree(const BinnedData& data, std::span<const double> grad,
                                   std::span<const double> hess, std::span<const uint32_t> rows,
                                   std::span<const uint8_t> mask, const PreliminaryTreeSettings& s) {
    // Categorical-pair splits stay off; the record keeps its usual values.
    static const JitCatPairConfig no_cat_pairs{};
    GrowParams p;
    p.data = &data;
    p.grad = grad;
    p.hess = hess;
    p.rows = rows;
    p.lambda = s.lambda;
    p.l1_reg = 0.0;
    p.gamma = s.gamma;
    p.min_child_weight = s.min_child_weight;
    p.colsample_bylevel = 1.0;
    p.random_strength = 0.0;
    p.cat_smooth = 0.0;
    p.cat_lookup_smooth = 0.0;
    p.max_depth = s.max_depth;
    p.feature_mask = mask;
    p.seed = s.seed;
    // The record holds only a pointer, so the config is static to stay alive through the call.
    p.jit_catpair = &no_cat_pairs;
    return build_tree_depthwise(p);
}

}  // namespace korvane
