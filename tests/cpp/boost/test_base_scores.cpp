/*
 * Checks the starting scores a model gets from its labels, and the small helpers around them that
 * size a round and reset a model. The single-output tasks run through one table of labels, weights
 * and expected scores, while ranking and multiclass have tests of their own. Models are often
 * filled with leftover values first, so that a test can tell a field that was reset from one that
 * was left alone.
 */
#include "boost/base_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

using korvane::KorvaneModel;

namespace {

KorvaneModel with_task(const std::string& task) {
    KorvaneModel m;
    m.task = task;
    return m;
}

// The ones come first, which matters when a case pairs the labels with row weights by position.
std::vector<double> labels(int positives, int negatives) {
    std::vector<double> y(positives, 1.0);
    y.insert(y.end(), negatives, 0.0);
    return y;
}

}  // namespace

TEST(BaseScores, ByTask) {
    struct Case {
        std::string name;
        std::string task;
        std::vector<double> class_weights;
        std::vector<double> y;
        std::optional<std::vector<double>> weights;
        double expected;
    };
    // Class weights {2, 1} are indexed by label, so 70 negatives weigh 140 and 30 positives weigh
    // 30, a positive share of 30 / 170.
    double p = 30.0 / 170.0;
    // Expected values are worked by hand. The weighted regression mean is (3 * 1 + 1 * 3) / 4 =
    // 1.5, and the weighted poisson mean (3e-12 + 4e-12) / 4 = 1.75e-12. A poisson mean of zero or
    // NaN starts from 1e-6, while binary shares are held between 1e-6 and 0.999999. Row and class
    // weights multiply: 2 * 3 against 2 * 1 gives a share of 6 / 8 = 0.75.
    std::vector<Case> cases = {
        {"regression mean", "regression", {}, {1, 2, 6}, std::nullopt, 3.0},
        {"regression weighted mean", "regression", {}, {1, 3}, std::vector<double>{3, 1}, 1.5},
        {"non-finite and negative weights count 0", "regression", {}, {1, 3, 100, 100},
         std::vector<double>{1, 1, NAN, -5}, 2.0},
        {"all-zero weights give the plain mean", "regression", {}, {1, 2, 6}, std::vector<double>{0, 0, 0}, 3.0},
        {"all-NaN weights give the plain mean", "regression", {}, {1, 2, 6},
         std::vector<double>{NAN, NAN, NAN}, 3.0},
        {"poisson log mean", "poisson", {}, {1, 3}, std::nullopt, std::log(2.0)},
        {"poisson all zero", "poisson", {}, {0, 0, 0}, std::nullopt, std::log(1e-6)},
        {"poisson NaN mean", "poisson", {}, {NAN, 1}, std::nullopt, std::log(1e-6)},
        {"poisson mean at the zero floor", "poisson", {}, {0, 2e-6}, std::nullopt, std::log(1e-6)},
        // A positive mean below the floor is its own start, not the floor's.
        {"poisson mean below the floor", "poisson", {}, {0, 2e-8, 1e-8}, std::nullopt, std::log(1e-8)},
        {"poisson subnormal mean", "poisson", {}, {4e-320, 0}, std::nullopt, std::log(4e-320 / 2)},
        {"poisson weighted mean below the floor", "poisson", {}, {1e-12, 4e-12}, std::vector<double>{3, 1},
         std::log(1.75e-12)},
        {"poisson weighted to zero", "poisson", {}, {0, 1e-9}, std::vector<double>{1, 0}, std::log(1e-6)},
        {"binary log-odds", "binary", {}, labels(1, 3), std::nullopt, std::log(0.25 / 0.75)},
        {"binary class weights [2, 1]", "binary", {2.0, 1.0}, labels(30, 70), std::nullopt,
         std::log(p / (1 - p))},
        // A class weighted 0 is honoured: no positive weighs anything.
        {"binary class weights [2, 0]", "binary", {2.0, 0.0}, labels(30, 70), std::nullopt,
         std::log(1e-6 / 0.999999)},
        {"binary class weights [0, 3]", "binary", {0.0, 3.0}, labels(30, 70), std::nullopt,
         std::log(0.999999 / (1 - 0.999999))},
        {"binary weighted class counts", "binary", {1.0, 3.0}, labels(1, 1), std::vector<double>{2, 2},
         std::log(0.75 / 0.25)},
        {"binary all negative clamps", "binary", {}, labels(0, 5), std::nullopt,
         std::log(1e-6 / 0.999999)},
    };
    for (const auto& c : cases) {
        KorvaneModel m = with_task(c.task);
        m.class_weights = c.class_weights;
        // A leftover per-class score that a single-output task has to remove.
        m.class_base_scores = {9.0};
        std::optional<std::span<const double>> w;
        // The span only views the case's vector, which lives in cases and so outlasts the call.
        if (c.weights) w = std::span<const double>(*c.weights);
        korvane::set_base_scores(m, korvane::TrainingRows{c.y, w});
        EXPECT_NEAR(m.base_score, c.expected, 1e-12) << c.name;
        EXPECT_TRUE(m.class_base_scores.empty()) << c.name;
    }
}

TEST(BaseScores, RankKeepsBaseScore) {
    KorvaneModel m = with_task("rank");
    m.base_score = 0.7;
    m.class_base_scores = {1.0};
    std::vector<double> y = {1, 0, 0};
    korvane::set_base_scores(m, korvane::TrainingRows{y});
    // Exact comparison is right here, because the value must be left untouched rather than
    // recomputed.
    EXPECT_EQ(m.base_score, 0.7);
    EXPECT_EQ(m.class_base_scores, std::vector<double>{1.0});
}

TEST(BaseScores, MulticlassLogFrequencies) {
    KorvaneModel m = with_task("multiclass");
    m.base_score = 0.25;
    std::vector<double> y = {0, 2, 2};
    korvane::set_base_scores(m, korvane::TrainingRows{y});
    // The largest label, 2, sets the number of classes, so class 1 gets a score although no row
    // has it. One is added to each class count, which keeps its logarithm finite.
    ASSERT_EQ(m.class_base_scores.size(), 3u);
    // Counts (2, 1, 3) over 3 + 3.
    double l0 = std::log(2.0 / 6), l1 = std::log(1.0 / 6), l2 = std::log(3.0 / 6);
    // Centring on the mean makes the scores sum to zero; a shift shared by all classes does not
    // change softmax probabilities.
    double mean = (l0 + l1 + l2) / 3;
    EXPECT_NEAR(m.class_base_scores[0], l0 - mean, 1e-12);
    EXPECT_NEAR(m.class_base_scores[1], l1 - mean, 1e-12);
    EXPECT_NEAR(m.class_base_scores[2], l2 - mean, 1e-12);
    EXPECT_NEAR(m.class_base_scores[0] + m.class_base_scores[1] + m.class_base_scores[2], 0.0, 1e-12);
    EXPECT_EQ(m.base_score, 0.25);
    // A label of -1 counts as class 0.
    std::vector<double> y2 = {-1, 1};
    // The model still holds three scores from the first call, so this also checks that they are
    // replaced rather than extended.
    korvane::set_base_scores(m, korvane::TrainingRows{y2});
    ASSERT_EQ(m.class_base_scores.size(), 2u);
    // With -1 taken as class 0, each class has one row and the two scores must match.
    EXPECT_NEAR(m.class_base_scores[0], m.class_base_scores[1], 1e-12);
}

TEST(BaseScores, MaxFiniteLabel) {
    std::vector<double> a = {NAN, 2.7, INFINITY, -3.0}, b = {NAN}, c = {}, d = {1e30};
    // NaN and infinity are skipped, and 2.7 truncates to 2.
    EXPECT_EQ(korvane::max_finite_label(a), std::optional<uint64_t>(2));
    EXPECT_EQ(korvane::max_finite_label(b), std::nullopt);
    EXPECT_EQ(korvane::max_finite_label(c), std::nullopt);
    // 1e30 does not fit in 64 bits, so the result saturates instead of going through an undefined
    // conversion.
    EXPECT_EQ(korvane::max_finite_label(d), std::optional<uint64_t>(UINT64_MAX));
}

TEST(BaseScores, TreesPerRound) {
    KorvaneModel m;
    EXPECT_EQ(korvane::trees_per_round(m, 10), 1u);
    m.n_trees_per_round = 0;
    // A setting of zero still yields one tree per round.
    EXPECT_EQ(korvane::trees_per_round(m, 10), 1u);
    m.n_trees_per_round = 1;
    m.cyclic_features = true;
    m.cyclic_max_features_per_round = 4;
    m.adaptive_cyclic_order = true;
    m.cyclic_feature_reuse = true;
    // Four features plus one further tree. Raising cyclic_revisit_trees below moves the extra part
    // to its cap, 4 + 16 = 20.
    EXPECT_EQ(korvane::trees_per_round(m, 10), 5u);
    m.cyclic_revisit_trees = 40;  // capped at 16
    EXPECT_EQ(korvane::trees_per_round(m, 10), 20u);
    m.cyclic_feature_reuse = false;
    m.cyclic_max_features_per_round = 0;
    // With the per-round maximum and the feature count both 0, the result still does not fall
    // below 1.
    EXPECT_EQ(korvane::trees_per_round(m, 0), 1u);
}

TEST(BaseScores, ClearFittedState) {
    KorvaneModel m;
    m.trees.resize(3);
    m.dart_tree_weights = {1, 1, 1};
    m.val_losses = {0.5};
    m.best_round = 2;
    m.n_classes = 3;
    m.multiclass_trees_per_class = 4;
    m.multiclass_tree_lr_scale = 0.5;
    m.tree_in_sample = {{1}};
    m.feature_usage_ema = {0.1};
    m.cfe_n_out = 2;
    m.ordered_ctr_prior = 0.3;
    m.learning_rate = 0.05;
    korvane::clear_fitted_state(m);
    EXPECT_TRUE(m.trees.empty());
    EXPECT_TRUE(m.dart_tree_weights.empty());
    EXPECT_TRUE(m.val_losses.empty());
    EXPECT_TRUE(m.tree_in_sample.empty());
    EXPECT_TRUE(m.feature_usage_ema.empty());
    EXPECT_EQ(m.best_round, 0u);
    EXPECT_EQ(m.n_classes, 0u);
    // The neutral value of this count and of the scale below is 1, not 0.
    EXPECT_EQ(m.multiclass_trees_per_class, 1u);
    EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
    EXPECT_EQ(m.cfe_n_out, 0u);
    EXPECT_EQ(m.ordered_ctr_prior, 0.0);
    EXPECT_EQ(m.learning_rate, 0.05);  // settings are kept
}
