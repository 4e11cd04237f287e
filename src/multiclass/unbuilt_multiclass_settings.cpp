#include "multiclass/unbuilt_multiclass_settings.hpp"

#include <algorithm>

#include "boost/grow_settings.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/unbuilt_settings.hpp"
#include "multiclass/class_grow_params.hpp"

namespace korvane {

namespace {

// The multi-output route grows its own structures: the single-output
// growers' settings have no role there, only what its jobs and class trees
// would use unbuilt.
std::string unbuilt_multi_output_setting(const KorvaneModel& m, const BinnedData& data) {
    if (m.grow_policy == "oblivious") return refuse("grow_policy='oblivious'", "the oblivious multi-output grower");
    if (m.hetero_trees && m.n_trees_per_round >= 3)
        return refuse("hetero_trees with n_trees_per_round >= 3", "the oblivious multi-output grower");
    if (m.multiclass_coupled_leaves && !m.prob_avg)
        return refuse("multiclass_coupled_leaves", "joint class leaf values");
    if (m.ordered_boost && !m.prob_avg && !m.honest && data.n_rows > 1)
        return refuse("ordered_boost with multi_output_tree", "ordered-bucket multi-output rounds");
    if (m.adaptive_leaf_experts) return refuse("adaptive_leaf_experts", "leaf experts");
    if (m.cat_lookup_smooth > 0.0) return refuse("cat_lookup_smooth > 0", "categorical lookup leaves");
    return {};
}

}  // namespace

std::string unbuilt_multiclass_setting(const KorvaneModel& m, const BinnedData& data,
                                       uint64_t /*n_classes*/) {
    const uint64_t trees_per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
    // Paths of a round.
    if (m.multi_output_tree) return unbuilt_multi_output_setting(m, data);
    // Prediction would average the class trees' values as probabilities,
    // which is not the model these rounds train.
    if (m.prob_avg && trees_per_round >= 2)
        return "prob_avg with n_trees_per_round >= 2 needs multi_output_tree";
    // Leaf steps.
    if (m.stein_leaves) return refuse("stein_leaves", "Stein leaf shrinkage");
    if (m.adaptive_leaf_experts) return refuse("adaptive_leaf_experts", "leaf experts");
    if (m.cat_lookup_smooth > 0.0) return refuse("cat_lookup_smooth > 0", "categorical lookup leaves");
    // The growers.
    const std::string grower = unbuilt_grower_setting(m, data);
    if (!grower.empty()) return grower;
    // Main-effect trees are depth-wise whatever the policy. The shared
    // check above passes them over under cyclic_features, which has no role
    // in these rounds, so they are checked here as they are grown.
    if (m.main_effect_interval != 0) {
        const JitCatPairConfig jit = model_jit_catpair_config(m, true);
        const GrowParams p = main_effect_grow_params(m, class_grow_params(m, data, jit, {}));
        const std::string_view name = grower_unbuilt_setting(p, "depthwise");
        if (!name.empty()) return refuse(name, "a technique of the depth-wise grower");
    }
    return {};
}

}  // namespace korvane
