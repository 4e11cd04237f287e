/*
 * Copies training options from the model record into the structs a grower reads. The
 * categorical-pair config is built separately and passed in by reference, and the grower settings
 * keep its address, as they do that of the binned data. Both must therefore outlive the returned
 * settings, and so must the model when it has a gain prior, which is viewed and not copied.
 */
#include "boost/grow_settings.hpp"

#include <span>

namespace korvane {

JitCatPairConfig model_jit_catpair_config(const KorvaneModel& m, bool full_tree) {
    JitCatPairConfig c;
    c.top_k = m.jit_catpair_top_k;
    c.min_node_rows = m.jit_catpair_min_node_rows;
    c.max_node_depth = m.jit_catpair_max_node_depth;
    c.gain_margin = m.jit_catpair_gain_margin;
    c.k_buckets = m.jit_catpair_k_buckets;
    c.enabled = full_tree && m.jit_catpair_enabled;
    return c;
}

GrowParams model_grow_params(const KorvaneModel& m, const BinnedData& data, uint64_t depth,
                             double lambda, const JitCatPairConfig& jit) {
    GrowParams p;
    p.data = &data;
    p.lambda = lambda;
    p.l1_reg = m.l1_reg;
    p.gamma = m.gamma;
    p.min_child_weight = m.min_child_weight;
    p.colsample_bylevel = m.colsample_bylevel;
    p.random_strength = m.random_strength;
    p.cat_smooth = m.cat_smooth;
    p.cat_lookup_smooth = m.cat_lookup_smooth;
    p.max_depth = depth;
    p.gain_penalty = m.gain_penalty;
    p.extra_trees = m.extra_trees;
    p.lookahead_alpha = m.lookahead_alpha;
    // One of the three is enough to turn this on; a cat_lookup_smooth of 0 does not.
    p.leaf_models = m.leaf_linear || m.adaptive_leaf_experts || m.cat_lookup_smooth > 0.0;
    p.sparse_oblique = m.sparse_oblique_splits;  // every tree of these rounds is a full tree
    p.interval_splits = m.interval_splits;
    p.adaptive = m.grow_policy == "adaptive";
    p.leaf_var_shrink = m.leaf_var_shrink;
    p.jit_catpair = &jit;
    // With no prior in the model the field keeps its default.
    if (!m.feature_gain_prior.empty()) p.feature_gain_prior = std::span<const double>(m.feature_gain_prior);
    p.thermal = m.thermal;
    p.thermal_n_exp = m.thermal_n_exp;
    p.thermal_depth_gamma = m.thermal_depth_gamma;
    return p;
}

}  // namespace korvane
