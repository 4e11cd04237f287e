#include "boost/unbuilt_settings.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/grow_settings.hpp"
#include "boost/grower_dispatch.hpp"
#include "grow/grow_params.hpp"

namespace korvane {

std::string refuse(std::string_view setting, std::string_view technique) {
    std::string s(setting);
    s += " switches on ";
    s += technique;
    s += ", which is not built yet";
    return s;
}

namespace {

std::string_view grower_technique(std::string_view policy) {
    if (policy == "leafwise" || policy == "trunk1_balanced") return "a technique of the leaf-wise grower";
    return "a technique of the depth-wise grower";
}

}  // namespace

std::string unbuilt_training_setting(const KorvaneModel& m, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score) {
    (void)n_rows;  // the refusals do not depend on the row count or init_score today
    (void)has_init_score;
    // Growers and row partitions.
    return unbuilt_grower_setting(m, data);
}

std::string unbuilt_grower_setting(const KorvaneModel& m, const BinnedData& data) {
    // Whatever the grower of the policy would use unbuilt.
    JitCatPairConfig jit = model_jit_catpair_config(m, true);
    GrowParams p = model_grow_params(m, data, m.max_depth, m.lambda_reg, jit);
    std::string_view grower = grower_unbuilt_setting(p, m.grow_policy);
    if (!grower.empty()) return refuse(grower, grower_technique(m.grow_policy));
    // Heterogeneous rounds of three or more parallel trees grow depth-wise
    // trees, with and without extra-trees, whatever the policy.
    if (m.hetero_trees && trees_per_round(m, data.n_features) >= 3 && !(m.bagging_temperature > 0.0) &&
        !(m.ncl_lambda > 0.0)) {
        GrowParams q = p;
        q.extra_trees = true;
        for (std::string_view name : {grower_unbuilt_setting(p, "depthwise"), grower_unbuilt_setting(q, "depthwise")})
            if (!name.empty()) return refuse(name, grower_technique("depthwise"));
    }
    // Main-effect trees are depth-wise whatever the policy, without
    // extra-trees and without the full-tree searches.
    if (!m.cyclic_features && m.main_effect_interval != 0) {
        JitCatPairConfig off = model_jit_catpair_config(m, false);
        GrowParams q = model_grow_params(m, data, m.max_depth, m.lambda_reg, off);
        q.extra_trees = false;
        q.sparse_oblique = false;
        grower = grower_unbuilt_setting(q, "depthwise");
        if (!grower.empty()) return refuse(grower, grower_technique("depthwise"));
    }
    return {};
}

}  // namespace korvane
