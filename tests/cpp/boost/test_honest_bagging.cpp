// Honest leaf refits in rounds with bagging weights: the refit sees the
// round's vectors recomputed at the current scores, without the round's
// shaping and without the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/binning.hpp"
#include "fit/train_entry.hpp"
#include "model/model_record.hpp"
#include "tree/traverse_binned.hpp"

using korvane::BinnedData;
using korvane::KorvaneModel;

namespace {

// One binary feature that decides the target: y = +5 where x = 1, -5 where
// x = 0, half the rows each, so the base score is 0 and a stump separates
// the two groups exactly.
struct Stump {
    std::vector<double> x, y;
};

Stump two_groups(uint64_t n) {
    Stump s;
    for (uint64_t i = 0; i < n; ++i) {
        s.x.push_back(double(i % 2));
        s.y.push_back(i % 2 ? 5.0 : -5.0);
    }
    return s;
}

KorvaneModel stump_model() {
    KorvaneModel m;
    m.num_bins = 4;
    m.max_depth = 1;
    m.learning_rate = 1.0;
    m.lambda_reg = 0.0;  // a leaf is then -G/H, which a row-wide weight cannot move
    m.min_child_weight = 0.0;
    m.honest = true;
    m.honest_fraction = 0.5;
    m.grad_clip = 1.0;  // shaping the honest refit must not see
    m.bagging_temperature = 1.0;
    m.n_trees_per_round = 2;
    return m;
}

// The training rows' raw scores after one round.
std::vector<double> fitted_scores(KorvaneModel& m, const Stump& s) {
    const uint64_t n = s.y.size();
    BinnedData data = korvane::binned_data_new(s.x, n, 1, m.num_bins, {}, 0);
    BinnedData kept = data;
    korvane::fit_binned_in_pool(std::move(data), m, korvane::TrainingRows{s.y}, s.x, 1, 1);
    std::vector<double> out(n, m.base_score);
    for (const auto& tree : m.trees)
        for (uint64_t r = 0; r < n; ++r) out[r] += m.learning_rate * korvane::tree_value_binned(tree, kept, r);
    return out;
}

}  // namespace

// Each tree's honest leaves are the unclipped Newton steps at the scores the
// earlier trees left: tree 0 moves a row by (y - 0) / 2 (the 1/2 of a
// two-tree round), tree 1 by (y - y / 2) / 2, so every row ends at 0.75 y.
// Clipped gradients would give steps of 1 / 2; the round's first
// gradients for tree 1 would give 0.5 y + 0.5 y = y.
TEST(HonestBagging, HonestRefitSeesFreshUnshapedGradients) {
    const Stump s = two_groups(400);
    KorvaneModel m = stump_model();
    const std::vector<double> scores = fitted_scores(m, s);
    ASSERT_EQ(m.trees.size(), 2u);
    EXPECT_DOUBLE_EQ(m.base_score, 0.0);
    for (uint64_t r = 0; r < s.y.size(); ++r) ASSERT_NEAR(scores[r], 0.75 * s.y[r], 1e-9) << r;

    // Without bagging weights the honest refit keeps the round's shaped
    // vectors: the clipped gradients give steps of 1 / 2 per tree.
    KorvaneModel plain = stump_model();
    plain.bagging_temperature = 0.0;
    const std::vector<double> clipped = fitted_scores(plain, s);
    for (uint64_t r = 0; r < s.y.size(); ++r) ASSERT_NEAR(clipped[r], s.y[r] > 0 ? 1.0 : -1.0, 1e-9) << r;
}
