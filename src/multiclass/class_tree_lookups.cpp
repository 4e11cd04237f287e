/*
 * Carries a round's structures through their lookup fitting. round_joint_values gives each
 * structure its joint class values, round_shared_lookups uses them with the class gradients to
 * choose layouts and fit joint tables, and fit_class_tree_lookups applies the result to one
 * class's tree. The per-structure lists run parallel to the jobs, so index j means the same
 * structure in each, and a step that is switched off returns empty entries rather than a shorter
 * list.
 */
#include "multiclass/class_tree_lookups.hpp"

#include "boost/leaf_lookup_steps.hpp"
#include "leaves/cat_lookup_refit.hpp"
#include "leaves/leaf_experts.hpp"
#include "multiclass/joint_class_lookups.hpp"
#include "multiclass/shared_leaf_lookups.hpp"

namespace korvane {

namespace {

// Shared layouts need at least this many classes.
constexpr uint64_t kSharedLookupMinClasses = 3;

JointClassSettings joint_settings(const KorvaneModel& m, uint64_t k) {
    return JointClassSettings{ClassTargets{k, m.label_smooth, m.class_weights}, m.lambda_reg,
                              m.newton_decrement_cap};
}

// A joint table replaces node n's lookup; its leaf terms no longer apply.
void put_joint_table(DecisionTree& tree, uint64_t n, const CatLookup& table) {
    tree.cat_lookups[n] = table;
    const uint64_t rk = tree.ramp_k;
    // Node n owns rk consecutive ramp entries: with rk 2, node 3 holds entries 6 and 7. The size
    // checks cover trees whose ramp arrays are absent or shorter.
    for (uint64_t i = n * rk; i < n * rk + rk; ++i) {
        if (i < tree.ramp_features.size()) tree.ramp_features[i] = LEAF_FEATURE;
        if (i < tree.ramp_slopes.size()) tree.ramp_slopes[i] = 0.0;
    }
    // Pair features take two entries per node but pair slopes only one, hence the separate bounds
    // checks.
    if (2 * n + 1 < tree.leaf_pair_features.size())
        tree.leaf_pair_features[2 * n] = tree.leaf_pair_features[2 * n + 1] = LEAF_FEATURE;
    if (n < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[n] = 0.0;
    const uint64_t q = tree.quad_n_interactions;
    // Zero slopes are enough to silence the quadratic terms, so their other arrays stay untouched.
    for (uint64_t i = n * q; i < n * q + q && i < tree.quad_slopes.size(); ++i) tree.quad_slopes[i] = 0.0;
}

}  // namespace

std::span<const uint32_t> coupled_rows(const KorvaneModel& model, const MultiOutputTreeJob& job) {
    return model.honest ? std::span<const uint32_t>(job.honest_rows) : std::span<const uint32_t>(job.rows);
}

std::vector<JointClassValues> round_joint_values(const KorvaneModel& m, const BinnedData& binned,
                                                 std::span<const double> labels, std::span<const double> probs,
                                                 uint64_t k, std::span<const MultiOutputTreeJob> jobs,
                                                 std::span<const DecisionTree> structures) {
    std::vector<JointClassValues> out(structures.size());
    if (!m.multiclass_coupled_leaves || m.prob_avg) return out;
    for (std::size_t j = 0; j < structures.size(); ++j)
        out[j] = joint_class_leaf_values(structures[j], binned, labels, probs, coupled_rows(m, jobs[j]),
                                         joint_settings(m, k));
    return out;
}

std::vector<StructureLookups> round_shared_lookups(const KorvaneModel& m, const BinnedData& binned,
                                                   std::span<const double> labels, std::span<const double> probs,
                                                   std::span<const double> class_grad,
                                                   std::span<const double> class_hess, uint64_t k,
                                                   std::span<const MultiOutputTreeJob> jobs,
                                                   std::span<const DecisionTree> structures,
                                                   std::span<const JointClassValues> joints) {
    std::vector<StructureLookups> out(structures.size());
    // Returning the sized list lets callers index it by structure even when no layouts are made.
    if (!m.adaptive_leaf_experts || !(m.cat_lookup_smooth > 0.0) || k < kSharedLookupMinClasses) return out;
    const SharedLookupSettings s{k, m.lambda_reg, m.gamma, m.min_child_weight};
    const JointLookupSettings js{joint_settings(m, k), m.min_child_weight, m.cat_lookup_smooth};
    for (std::size_t j = 0; j < structures.size(); ++j) {
        const std::span<const uint32_t> rows = coupled_rows(m, jobs[j]);
        out[j].layouts = choose_shared_leaf_lookups(structures[j], binned, rows, class_grad, class_hess, s);
        // Joint tables are fitted on the layouts just chosen, so this must follow the line above;
        // a structure without joint values keeps its layouts and gets no tables.
        if (m.multiclass_joint_cll && j < joints.size() && joints[j].present())
            out[j].joint_tables = fit_joint_class_lookups(structures[j], rows, out[j].layouts, joints[j].values,
                                                          binned, labels, probs, js);
    }
    return out;
}

void fit_class_tree_lookups(const KorvaneModel& m, DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> g_c, std::span<const double> h_c, const ClassLookupRows& rows,
                            const StructureLookups& lookups, uint64_t c) {
    const double s = m.cat_lookup_smooth;
    if (m.adaptive_leaf_experts) {
        LeafExpertSettings e = model_leaf_expert_settings(m, binned, rows.lambda);
        if (!lookups.layouts.empty()) {
            // A shared layout fixes each leaf's lookup: no prior fitting, no tuples.
            e.layouts = lookups.layouts;
            e.adaptive = false;
            e.tuples.reset();
        }
        // Under honest growth the experts are fitted on the honest rows, while the one-feature
        // lookups below take the split rows; without it both use the tree's full row list.
        fit_leaf_experts(tree, binned, g_c, h_c, m.honest ? rows.honest_rows : rows.rows, e);
    } else if (s > 0.0) {
        fit_oblivious_cat_lookups(tree, binned, g_c, h_c, m.honest ? rows.split_rows : rows.rows, rows.lambda,
                                  m.gamma, m.min_child_weight, s);
    }
    // No tables for this class, as when the joint step was off, leaves the lookups fitted above in
    // place.
    if (c >= lookups.joint_tables.size()) return;
    const auto& tables = lookups.joint_tables[c];
    // The tables go in last because the fitting above would otherwise act on the same nodes after
    // them. A node without a table keeps its own lookup and leaf terms, and nodes beyond the
    // tree's lookup array are skipped.
    for (uint64_t n = 0; n < tables.size() && n < tree.cat_lookups.size(); ++n)
        if (tables[n]) put_joint_table(tree, n, *tables[n]);
}

}  // namespace korvane
