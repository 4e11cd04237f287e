/*
 * Joins the model's own switch with conditions on its task, leaves, trees per round and columns
 * into one answer.
 */
#include "boost/expert_admission.hpp"

#include <algorithm>

namespace korvane {

bool expert_leaf_admission_enabled(const KorvaneModel& m, const std::vector<bool>& is_categorical) {
    const bool task_ok = m.task == "binary" || m.task == "regression";
    // Written as "not > 0", so a NaN smoothing counts as switched off.
    const bool plain_leaves = !m.prob_avg && !m.honest && !m.leaf_linear && !m.leaf_quadratic &&
                              !m.ramp && m.leaf_correction == 0 && !(m.cat_lookup_smooth > 0.0);
    // An empty is_categorical has no numeric column, so the answer is then no.
    const bool numeric_column =
        std::find(is_categorical.begin(), is_categorical.end(), false) != is_categorical.end();
    return m.expert_leaf_admission && task_ok && plain_leaves && m.n_trees_per_round == 1 &&
           numeric_column;
}

}  // namespace korvane
