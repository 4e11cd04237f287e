/*
 * Derives class-tree grower settings from the single-output ones by overriding fields, then
 * main-effect settings from a copy of a class tree's, so the second kind keeps every override of
 * the first that it does not replace itself.
 */
#include "multiclass/class_grow_params.hpp"

#include <algorithm>

#include "boost/grow_settings.hpp"

namespace korvane {

GrowParams class_grow_params(const KorvaneModel& m, const BinnedData& binned, const JitCatPairConfig& jit,
                             std::span<const int8_t> monotone) {
    GrowParams p = model_grow_params(m, binned, m.max_depth, m.lambda_reg, jit);
    p.l1_reg = 0.0;
    p.leaf_var_shrink = 0.0;
    p.feature_gain_prior.reset();
    p.thermal = 0.0;
    p.thermal_n_exp = 0.5;
    p.thermal_depth_gamma = 1.0;
    p.monotone_constraints = monotone;
    // Leaf experts replace the growers' lookup leaves on class trees.
    if (m.adaptive_leaf_experts) p.cat_lookup_smooth = 0.0;
    return p;
}

GrowParams main_effect_grow_params(const KorvaneModel& m, const GrowParams& grow) {
    GrowParams p = grow;
    // With max_depth 6 and main_effect_depth 0 the min gives 0, which the outer max lifts to 1.
    p.max_depth = std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
    p.extra_trees = false;
    p.sparse_oblique = false;
    p.adaptive = false;
    p.jit_catpair = nullptr;
    return p;
}

}  // namespace korvane
