#include "multiclass/unbuilt_multiclass_settings.hpp"

#include <algorithm>

#include "boost/grow_settings.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/unbuilt_settings.hpp"
#include "multiclass/class_grow_params.hpp"

namespace korvane {

std::string unbuilt_multiclass_setting(const KorvaneModel& m, const BinnedData& data,
                                       uint64_t /*n_classes*/) {
    const uint64_t trees_per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
    // Paths of a round. The multi-output routes grow their own structures:
    // the single-output growers' settings have no role there, and every
    // technique they use is built.
    if (m.multi_output_tree) return {};
    // Prediction would average the class trees' values as probabilities,
    // which is not the model these rounds train.
    if (m.prob_avg && trees_per_round >= 2)
        return "prob_avg with n_trees_per_round >= 2 needs multi_output_tree";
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
