/*
 * Finds one constant per class that brings starting margins to the classes' level, and later puts
 * those constants into grown trees. fit_class_levels moves the margins in place and returns the
 * sum of its steps; hand_class_levels turns each sum into a shift of one tree's outputs and flags
 * the classes whose level is accounted for.
 */
#include "multiclass/class_start_level.hpp"

#include <algorithm>
#include <cmath>

#include "boost/eval_metrics.hpp"
#include "boost/start_level.hpp"

namespace korvane {

bool moves_class_start(const KorvaneModel& m, bool has_start, bool pair_rounds) {
    return has_start && (m.multi_output_tree || pair_rounds || m.refine_every != 0) && !m.prob_avg &&
           m.learning_rate > 0.0;
}

std::vector<double> fit_class_levels(std::span<double> scores, const ClassLevelLoss& loss, uint64_t n_rows,
                                     uint64_t K, std::span<double> probs, std::span<double> grad,
                                     std::span<double> hess) {
    std::vector<double> level(K, 0.0), step(K, 0.0);
    if (n_rows == 0 || K == 0) return level;
    for (int it = 0; it < kMaxLevelUpdates; ++it) {
        // The probabilities are refreshed once per update, so all K steps come from the same
        // margins and are applied together below.
        softmax_rows_tempered(scores, probs, n_rows, K, loss.temperature);
        double largest = 0.0;
        for (uint64_t c = 0; c < K; ++c) {
            class_gradients(loss.targets, probs, loss.labels, c, grad, hess);
            double G = 0.0, H = 0.0;
            for (uint64_t r = 0; r < n_rows; ++r) {
                G += grad[r];
                H += hess[r];
            }
            // Newton step on the class's constant: -G / H.
            const double newton = H > 0.0 ? -G / H : 0.0;
            step[c] = std::isfinite(newton) ? std::clamp(newton, -kMaxLevelStep, kMaxLevelStep) : 0.0;
            largest = std::max(largest, std::abs(step[c]));
        }
        // Stopping before the steps are applied keeps scores and level in agreement: neither takes
        // these last steps.
        if (largest <= kSettledLevel) break;
        for (uint64_t r = 0; r < n_rows; ++r)
            for (uint64_t c = 0; c < K; ++c) scores[r * K + c] += step[c];
        for (uint64_t c = 0; c < K; ++c) level[c] += step[c];
    }
    return level;
}

std::vector<uint8_t> hand_class_levels(KorvaneModel& m, std::span<const double> level, double scale) {
    const uint64_t K = level.size();
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    std::vector<uint8_t> held(K, 0);
    for (uint64_t c = 0; c < K; ++c) held[c] = level[c] == 0.0;
    if (K == 0 || !(scale > 0.0)) return held;
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        // With per_class 2 and K 3, trees 0 and 1 belong to class 0, trees 4 and 5 to class 2, and
        // tree 6 to class 0 again.
        const uint64_t c = (i / per_class) % K;
        if (held[c] || m.trees[i].split_features.empty()) continue;
        const double weight = i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] : 1.0;
        const double s = scale * weight;
        // A weight of zero would cancel the shift, so the class's next tree is tried. At s = 0.1 a
        // level of 0.5 becomes a shift of 5.
        if (!(s > 0.0) || !std::isfinite(level[c] / s)) continue;
        held[c] = shift_tree_outputs(m.trees[i], level[c] / s);
    }
    return held;
}

}  // namespace korvane
