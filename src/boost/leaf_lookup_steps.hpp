// The lookup steps of a grown tree's leaves: the honest re-estimate of its
// lookup leaves, the leaf experts, and the lookups of oblivious leaves.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"
#include "leaves/leaf_experts.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The pair and triple lookup settings of a fit: present only with
// cat_tuple_lookups, cat_lookup_smooth > 0, a task other than "regression"
// and at least two columns with more than one lookup bin.
std::optional<CatTupleConfig> model_cat_tuple_config(const KorvaneModel& model, const BinnedData& data);

// The settings of a leaf expert pass of the fit's trees: the given lambda,
// gamma, min_child_weight, cat_lookup_smooth, its adaptive prior strength
// and the pair and triple lookup settings.
LeafExpertSettings model_leaf_expert_settings(const KorvaneModel& model, const BinnedData& data, double lambda);

// The rows a tree's lookup steps read.
struct LookupStepRows {
    std::span<const uint32_t> growing;
    std::span<const uint32_t> honest;  // empty unless `honest` split some off
};

// After the leaf refits: with `honest`, the lookup leaves are re-estimated
// on the honest rows (cat_lookup_smooth > 0, no experts, not oblivious);
// then adaptive_leaf_experts fits the leaf experts (on the honest rows when
// there are any, else the growing rows), or an oblivious tree with
// cat_lookup_smooth > 0 gets leaf lookups on its growing rows.
void tree_lookup_steps(const KorvaneModel& model, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess, LookupStepRows rows,
                       double lambda, std::string_view policy);

}  // namespace korvane
