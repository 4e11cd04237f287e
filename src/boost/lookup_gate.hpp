// The lookup gate with an evaluation set: a new tree keeps its expert
// lookups only when they lower the evaluation loss by a margin.
#pragma once

#include <span>

#include "boost/eval_set.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Acts only with adaptive_leaf_experts and cat_lookup_smooth > 0, a tree
// with lookups and an evaluation set whose scores and targets cover its
// rows. L1 and L0 are the evaluation losses of the scores plus scale times
// the tree with and without its lookups, Lb the loss without the tree; the
// lookups stay when L0 is not finite, or when L1 is finite and
//   L1 + max(|Lb|, 1e-6) * 1e-4 * (min(ln(1 + E), 20) / 20 + 1) + 1e-7 < L0,
// E the tree's total lookup cell count. Otherwise every lookup is removed.
void gate_leaf_lookups_on_eval(const KorvaneModel& model, DecisionTree& tree, const EvalSet* eval,
                               std::span<const double> eval_scores, double scale);

}  // namespace korvane
