/*
 * Picks the lookup fits a grown tree gets from the model's settings; the tree is passed on by
 * reference to the fitting functions. tree_lookup_steps takes its expert settings from
 * model_leaf_expert_settings, which asks model_cat_tuple_config whether pair and triple lookups
 * apply.
 */
#include "boost/leaf_lookup_steps.hpp"

#include "leaves/cat_lookup_refit.hpp"
#include "leaves/leaf_experts.hpp"

namespace korvane {

std::optional<CatTupleConfig> model_cat_tuple_config(const KorvaneModel& m, const BinnedData& data) {
    // Written as !(x > 0.0) so that a NaN smoothing turns the tuples off too.
    if (!m.cat_tuple_lookups || !(m.cat_lookup_smooth > 0.0) || m.task == "regression") return std::nullopt;
    uint64_t columns = 0;
    // Stops at the shorter array; categorical columns with 5, 1 and 3 bins count as 2, just enough
    // for a pair.
    for (uint64_t f = 0; f < data.cll_is_categorical.size() && f < data.cll_n_bins.size(); ++f)
        if (data.cll_is_categorical[f] && data.cll_n_bins[f] > 1) ++columns;
    if (columns < 2) return std::nullopt;
    CatTupleConfig c;
    c.cat_tuple_max_order = m.cat_tuple_max_order;
    c.cat_tuple_top_features = m.cat_tuple_top_features;
    c.cat_tuple_hash_bins = m.cat_tuple_hash_bins;
    c.cat_tuple_min_leaf = m.cat_tuple_min_leaf;
    c.cat_tuple_gain_margin = m.cat_tuple_gain_margin;
    c.enabled = true;
    return c;
}

LeafExpertSettings model_leaf_expert_settings(const KorvaneModel& m, const BinnedData& data, double lambda) {
    LeafExpertSettings e;
    e.lambda = lambda;
    e.gamma = m.gamma;
    e.min_child_weight = m.min_child_weight;
    e.cat_lookup_smooth = m.cat_lookup_smooth;
    e.adaptive = m.adaptive_cat_lookup_smooth;
    e.tuples = model_cat_tuple_config(m, data);
    return e;
}

void tree_lookup_steps(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess, LookupStepRows rows,
                       double lambda, std::string_view policy) {
    const double s = m.cat_lookup_smooth;
    const bool oblivious = policy == "oblivious";
    if (m.honest && s > 0.0 && !m.adaptive_leaf_experts && !oblivious)
        refit_leaf_cat_lookups(tree, data, grad, hess, rows.honest, lambda, s, m.min_child_weight);
    // Experts come before the oblivious lookups: an oblivious tree with both settings on gets
    // experts alone, and they are fitted even when s is 0.
    if (m.adaptive_leaf_experts) {
        // If no honest rows were split off, the experts use the growing rows rather than an empty
        // set.
        const bool on_honest = m.honest && !rows.honest.empty();
        fit_leaf_experts(tree, data, grad, hess, on_honest ? rows.honest : rows.growing,
                         model_leaf_expert_settings(m, data, lambda));
    } else if (s > 0.0 && oblivious) {
        fit_oblivious_cat_lookups(tree, data, grad, hess, rows.growing, lambda, m.gamma, m.min_child_weight, s);
    }
}

}  // namespace korvane
