/*
 * Scores the evaluation rows with the grown tree and again with a copy stripped of its lookups,
 * then clears the tree's own lookups unless they win by a margin. Each trial adds the tree to a
 * fresh copy of the scores, so the caller's scores don't contain it on return.
 */
#include "boost/lookup_gate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "tree/score_update.hpp"

namespace korvane {

void gate_leaf_lookups_on_eval(const KorvaneModel& m, DecisionTree& tree, const EvalSet* eval,
                               std::span<const double> eval_scores, double scale) {
    if (!m.adaptive_leaf_experts || !(m.cat_lookup_smooth > 0.0)) return;
    uint64_t E = 0;
    for (const auto& lk : tree.cat_lookups)
        if (lk) E += lk->bin_values.size();
    if (E == 0 || eval == nullptr) return;
    const uint64_t nE = eval->n_rows;
    if (nE < 1 || eval_scores.size() < nE || eval->y.size() < nE) return;

    const EvalLossSettings settings{m.task, m.eval_metric};
    const std::span<const double> before = eval_scores.first(nE);
    auto loss_with = [&](const DecisionTree& t) {
        std::vector<double> scores(before.begin(), before.end());
        add_tree_predictions_bin_matrix(t, eval->bins, nE, scores, eval->lookup_bins, scale);
        return eval_loss(settings, eval->y, scores, nE);
    };
    const double L1 = loss_with(tree);
    DecisionTree stripped = tree;
    for (auto& lk : stripped.cat_lookups) lk.reset();
    const double L0 = loss_with(stripped);
    // Without a finite loss to compare against, the lookups stay; a non-finite L1 instead falls
    // through to the reset below.
    if (!std::isfinite(L0)) return;
    const double Lb = eval_loss(settings, eval->y, before, nE);
    // A margin that grows slowly with the number of cells the lookups add.
    const double size = std::min(std::log(1.0 + static_cast<double>(E)), 20.0) / 20.0 + 1.0;
    // With Lb = 0.5 and E = 100, size is about 1.23, so L1 must undercut L0 by about 0.0000616.
    if (std::isfinite(L1) && L1 + std::max(std::fabs(Lb), 1e-6) * 1e-4 * size + 1e-7 < L0) return;
    for (auto& lk : tree.cat_lookups) lk.reset();
}

}  // namespace korvane
