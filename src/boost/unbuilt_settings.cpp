#include "boost/unbuilt_settings.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/expert_admission.hpp"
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

bool any_set(const std::vector<bool>& flags) {
    return std::find(flags.begin(), flags.end(), true) != flags.end();
}

std::string_view grower_technique(std::string_view policy) {
    if (policy == "leafwise" || policy == "trunk1_balanced") return "a technique of the leaf-wise grower";
    return "a technique of the depth-wise grower";
}

}  // namespace

std::string unbuilt_training_setting(const KorvaneModel& m, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score) {
    (void)n_rows;  // the refusals do not depend on the row count today
    const bool binary = m.task == "binary";
    const bool binary_or_regression = binary || m.task == "regression";
    // Growers and row partitions.
    if (m.honest) return refuse("honest", "honest leaf estimation");
    if (expert_leaf_admission_enabled(m, data.is_categorical))
        return refuse("expert_leaf_admission", "expert leaf admission");
    // Leaf steps.
    if (m.leaf_trim_pct > 0.0 || m.leaf_median || m.leaf_median_blend > 0.0 ||
        m.leaf_mad_clip > 0.0 || m.leaf_adaptive_blend_kappa != 0.0)
        return refuse("leaf_trim_pct/leaf_median/leaf_median_blend/leaf_mad_clip/leaf_adaptive_blend_kappa",
                      "the robust leaf refit");
    if (m.adaptive_leaf_experts) return refuse("adaptive_leaf_experts", "leaf experts");
    if (m.cat_lookup_smooth > 0.0) return refuse("cat_lookup_smooth > 0", "categorical lookup leaves");
    if (m.leaf_eb) return refuse("leaf_eb", "empirical-Bayes leaf shrinkage");
    if (m.leaf_sibling_smooth > 0.0) return refuse("leaf_sibling_smooth", "sibling leaf smoothing");
    if (binary && m.sign_confidence_gamma > 0.0)
        return refuse("sign_confidence_gamma", "sign-confidence leaf scaling");
    if (m.newton_decrement_cap > 0.0) return refuse("newton_decrement_cap", "the Newton decrement cap");
    if (m.ramp || m.leaf_linear || m.leaf_quadratic)
        return refuse("leaf_linear/leaf_quadratic/ramp", "leaf terms");
    // After the rounds.
    if (m.refine_every != 0) return refuse("refine_every", "the refinement sweep");
    if (m.n_refine != 0) return refuse("n_refine", "refinement passes");
    if (m.n_leaf_splits != 0) return refuse("n_leaf_splits", "leaf-split passes");
    if (m.soft_leaf_bandwidth != 0.0) return refuse("soft_leaf_bandwidth", "soft-leaf tuning");
    if (binary && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 && any_set(m.cat_features))
        return refuse("cat_offset_smooth and cat_offset_passes", "categorical offset maps");
    if (m.corrective_block_refit) return refuse("corrective_block_refit", "the corrective block refit");
    if (m.vertical_init && binary_or_regression && !has_init_score)
        return refuse("vertical_init", "the vertical prior");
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
