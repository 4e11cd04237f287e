// Joint lookup tables of the classes at a leaf with a shared layout: every
// cell takes one joint class step over its rows, shrunk toward the leaf's
// joint value with the lookup smoothing, so that the K tables sum to zero
// over the classes in every cell.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"
#include "multiclass/joint_class_leaves.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct JointLookupSettings {
    JointClassSettings joint;         // targets, lambda, newton_decrement_cap
    double min_child_weight = 0.0;    // a cell needs this hessian trace
    double cat_lookup_smooth = 0.0;   // sigma: the pull toward the leaf's joint value
};

// Per class c (K entries), one optional lookup per node of `structure`:
// present at leaves that have a layout in `layouts`, at least max(2K, 8) of
// `rows` and two usable cells. Needs N layouts and N * K joint values (else
// everything is absent). Reads only.
std::vector<std::vector<std::optional<CatLookup>>> fit_joint_class_lookups(
    const DecisionTree& structure, std::span<const uint32_t> rows,
    std::span<const std::optional<LookupSpec>> layouts, std::span<const double> joint_values,
    const BinnedData& data, std::span<const double> labels, std::span<const double> probs,
    const JointLookupSettings& settings);

}  // namespace korvane
