// The coupled steps of a multi-output round between its structures and
// their class trees: joint class values of every structure, the lookup
// layouts its leaves share across the classes and the joint class lookup
// tables; and the lookup step of one class tree, which fits the class's
// lookups (on a shared layout when there is one) and puts the joint tables
// in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/fit_leaf_lookup.hpp"
#include "model/model_record.hpp"
#include "multiclass/joint_class_leaves.hpp"
#include "multiclass/multi_output_jobs.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// One structure's lookup results; each list is empty when the round makes
// none.
struct StructureLookups {
    std::vector<std::optional<LookupSpec>> layouts;                   // per node
    std::vector<std::vector<std::optional<CatLookup>>> joint_tables;  // per class, per node
};

// The rows the coupled steps read: a job's honest rows when honest, else
// its rows.
std::span<const uint32_t> coupled_rows(const KorvaneModel& model, const MultiOutputTreeJob& job);

// Joint class values of every structure (multiclass_coupled_leaves without
// prob_avg), else one empty entry per structure.
std::vector<JointClassValues> round_joint_values(const KorvaneModel& model, const BinnedData& binned,
                                                 std::span<const double> labels, std::span<const double> probs,
                                                 uint64_t n_classes, std::span<const MultiOutputTreeJob> jobs,
                                                 std::span<const DecisionTree> structures);

// Shared layouts (adaptive_leaf_experts, cat_lookup_smooth > 0, K >= 3)
// and, when multiclass_joint_cll is set and the joint values exist, the
// joint tables, per structure.
std::vector<StructureLookups> round_shared_lookups(const KorvaneModel& model, const BinnedData& binned,
                                                   std::span<const double> labels, std::span<const double> probs,
                                                   std::span<const double> class_grad,
                                                   std::span<const double> class_hess, uint64_t n_classes,
                                                   std::span<const MultiOutputTreeJob> jobs,
                                                   std::span<const DecisionTree> structures,
                                                   std::span<const JointClassValues> joints);

// The rows of one class tree's lookup step and its L2.
struct ClassLookupRows {
    std::span<const uint32_t> rows, split_rows, honest_rows;
    double lambda = 0.0;
};

// Class c's lookups of a class tree: with adaptive_leaf_experts the leaf
// experts (on the shared layouts when the structure has them), else with
// cat_lookup_smooth > 0 one-feature lookups; then the joint tables, which
// replace a leaf's lookup and clear its leaf terms. Nothing when neither
// setting is on.
void fit_class_tree_lookups(const KorvaneModel& model, DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> g_c, std::span<const double> h_c, const ClassLookupRows& rows,
                            const StructureLookups& lookups, uint64_t c);

}  // namespace korvane
