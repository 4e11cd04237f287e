#include "multiclass/unbuilt_multiclass_settings.hpp"

#include <algorithm>

#include "boost/unbuilt_settings.hpp"

namespace korvane {

std::string unbuilt_multiclass_setting(const KorvaneModel& m, const BinnedData& data,
                                       uint64_t n_classes) {
    const uint64_t trees_per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
    // Paths of a round.
    if (m.multi_output_tree) return refuse("multi_output_tree", "multi-output trees");
    if (trees_per_round == 1 && n_classes >= 2 && m.multiclass_pair_sequence && !m.honest)
        return refuse("multiclass_pair_sequence", "confused-pair trees");
    // Prediction would average the class trees' values as probabilities,
    // which is not the model these rounds train.
    if (m.prob_avg && trees_per_round >= 2)
        return "prob_avg with n_trees_per_round >= 2 needs multi_output_tree";
    if (m.fold_ordered >= 2) return refuse("fold_ordered", "fold-ordered boosting");
    if (m.main_effect_interval != 0) return refuse("main_effect_interval", "main-effect rounds");
    // Rows and features: only the unsampled paths serve these rounds.
    if (m.use_bootstrap) return refuse("use_bootstrap", "bootstrap row sampling");
    if (!(m.subsample_rate >= 1.0)) return refuse("subsample_rate < 1", "row sampling");
    if (!(m.colsample_bytree >= 1.0)) return refuse("colsample_bytree < 1", "feature sampling");
    if (m.diversity_penalty > 0.0) return refuse("diversity_penalty", "usage-weighted feature sampling");
    if (!m.feature_view_groups.empty() && m.feature_view_groups.size() == data.n_features &&
        *std::max_element(m.feature_view_groups.begin(), m.feature_view_groups.end()) > 0)
        return refuse("feature_view_groups", "feature views");
    // Growers.
    if (m.honest) return refuse("honest", "honest leaf estimation");
    // Leaf steps.
    if (m.stein_leaves) return refuse("stein_leaves", "Stein leaf shrinkage");
    if (m.adaptive_leaf_experts) return refuse("adaptive_leaf_experts", "leaf experts");
    if (m.cat_lookup_smooth > 0.0) return refuse("cat_lookup_smooth > 0", "categorical lookup leaves");
    if (m.leaf_eb) return refuse("leaf_eb", "empirical-Bayes leaf shrinkage");
    if (m.leaf_sibling_smooth > 0.0) return refuse("leaf_sibling_smooth", "sibling leaf smoothing");
    if (m.newton_decrement_cap > 0.0) return refuse("newton_decrement_cap", "the Newton decrement cap");
    // After the rounds.
    if (m.n_leaf_splits != 0) return refuse("n_leaf_splits", "leaf-split passes");
    return unbuilt_grower_setting(m, data);
}

}  // namespace korvane
