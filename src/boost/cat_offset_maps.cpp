/*
 * Fits additive score tables for the flagged categorical columns on top of a finished binary
 * ensemble. The ensemble's training scores are rebuilt first; then each pass visits the flagged
 * columns in index order, summing gradient and hessian per category key, taking a step per key and
 * moving the scores by it. The running scores are the shared state: each column fits what the
 * trees and the columns before it left over, and later passes refine earlier steps.
 */
#include "boost/cat_offset_maps.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "data/bin_rule.hpp"
#include "predict/predict_rows.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr uint64_t kMaxPasses = 4;
constexpr double kScoreClamp = 35.0;
constexpr double kMaxStep = 2.0;

// Training scores: the rounds' starting margins (base_score without them)
// plus every tree at learning_rate x its weight; trees with score splits
// route on the running score.
std::vector<double> offset_start_scores(const KorvaneModel& m, const BinnedData& b, uint64_t n,
                                        std::span<const double> start) {
    // A start span shorter than n is ignored as a whole, so absent margins, passed as an empty
    // span, end at base_score.
    std::vector<double> s = start.size() >= n ? std::vector<double>(start.begin(), start.begin() + n)
                                              : std::vector<double>(n, m.base_score);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        const DecisionTree& tree = m.trees[t];
        const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
        const double scale = m.learning_rate * w;
        const bool scored = tree_has_score_split(tree);
        for (uint64_t i = 0; i < n; ++i) {
            // s[i] must hold exactly the trees before t at this point, so the trees cannot be
            // summed in another order once one has score splits.
            const double v = scored ? tree_value_bin_matrix_scored(tree, b.bin_indices, b.n_rows, i, b.cll_hash_bins, s[i])
                                    : tree_value_binned(tree, b, i);
            s[i] += scale * v;
        }
    }
    return s;
}

}  // namespace

uint64_t cat_offset_pass_count(uint64_t passes) { return std::min(passes, kMaxPasses); }

void fit_cat_offset_maps(KorvaneModel& m, const BinnedData& binned, const TrainingRows& rows,
                         std::span<const double> raw_x, uint64_t n_raw) {
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const std::span<const double> start = rows.margins.value_or(std::span<const double>{});
    // Cleared ahead of the checks, so an early return leaves no offsets of an earlier fit behind.
    m.cat_offset_maps.clear();
    std::vector<uint64_t> columns;
    for (uint64_t j = 0; j < std::min<uint64_t>(m.cat_features.size(), n_raw); ++j)
        if (m.cat_features[j]) columns.push_back(j);
    if (m.task != "binary" || !(m.cat_offset_smooth > 0.0) || n_raw == 0 || n_rows == 0 ||
        m.cat_offset_passes == 0 || columns.empty() || raw_x.size() < n_rows * n_raw)
        return;

    // The offsets fit the rows around the margins prediction gives them:
    // from a far start, base_score would leave the start's whole level to
    // the offsets.
    std::vector<double> s = offset_start_scores(m, binned, n_rows, start);
    m.cat_offset_maps.assign(n_raw, CategoryMap{});
    const double smooth = m.cat_offset_smooth;
    std::map<int64_t, std::pair<double, double>> sums;
    std::map<int64_t, double> steps;
    for (uint64_t pass = 0; pass < cat_offset_pass_count(m.cat_offset_passes); ++pass)
        for (uint64_t j : columns) {
            // Keys are only meaningful within one column, so nothing may carry over to the next.
            sums.clear();
            steps.clear();
            for (uint64_t i = 0; i < n_rows; ++i) {
                const double x = raw_x[i * n_raw + j];
                if (!std::isfinite(x)) continue;
                const double p = 1.0 / (1.0 + std::exp(-std::clamp(s[i], -kScoreClamp, kScoreClamp)));
                // At the clamp of 35, p * (1 - p) is below 1e-15; the floor keeps such rows from
                // contributing almost no curvature.
                double g = p - y[i], h = std::max(p * (1.0 - p), 1e-12);
                if (rows.weights) {
                    g *= rows.weight(i);
                    h *= rows.weight(i);
                }
                auto& [G, H] = sums[category_key(x)];
                G += g;
                H += h;
            }
            for (const auto& [key, gh] : sums) {
                // A category whose rows all have weight 0 has no curvature and gets no step.
                if (!(gh.second > 0.0)) continue;
                // With smooth 10 and 30 unweighted rows at p = 0.5, 24 of them positive, G = 15 -
                // 24 = -9 and H = 7.5, so the step is 9 / 17.5, about 0.51.
                const double step = std::clamp(-gh.first / (smooth + gh.second), -kMaxStep, kMaxStep);
                if (!(std::abs(step) > 1e-12)) continue;
                m.cat_offset_maps[j][key] += step;
                // The map adds up over the passes while steps holds this pass alone; moving the
                // scores by the map's total would count earlier passes twice.
                steps[key] = step;
            }
            for (uint64_t i = 0; i < n_rows; ++i) {
                const double x = raw_x[i * n_raw + j];
                if (!std::isfinite(x)) continue;
                const auto it = steps.find(category_key(x));
                if (it != steps.end()) s[i] += it->second;
            }
        }
}

}  // namespace korvane
