#include "boost/start_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "tree/node_arrays.hpp"

using namespace korvane;

namespace {

RoundGradientInputs loss_of(const char* task, const std::vector<double>& y,
                            std::optional<std::span<const double>> weights = std::nullopt) {
    GradientSettings s;
    s.task = task;
    return RoundGradientInputs{s, y, weights};
}

// Margins with a spread of their own around `c`.
std::vector<double> margins_around(double c, std::size_t n) {
    std::vector<double> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = c + 0.3 * std::sin(double(i));
    return m;
}

DecisionTree stump(double left, double right) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    push_leaf_node(a);
    push_leaf_node(a);
    DecisionTree t = into_decision_tree(std::move(a));
    t.split_features[0] = 0;
    t.left_children[0] = 1;
    t.right_children[0] = 2;
    t.values = {0.5 * (left + right), left, right};
    return t;
}

}  // namespace

// Each loss's level from starts on both sides and far off: the mean
// residual, log(sum y / sum e^m), and the c with sum sigmoid(m + c) = sum y.
// Far below, a binary or Poisson Newton step on the tiny hessian would land
// far past the level; the search must still settle on it.
TEST(StartLevel, SettlesOnEachLossLevelFromFarStarts) {
    const std::size_t n = 40;
    std::vector<double> y(n), yb(n), yp(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = 20.0 + double(i % 7);
        yb[i] = i % 5 == 0 ? 1.0 : 0.0;
        yp[i] = double(i % 6);
    }
    for (double start : {-30.0, -10.0, 0.0, 10.0, 30.0}) {
        const std::vector<double> m = margins_around(start, n);
        double want = 0.0;
        for (std::size_t i = 0; i < n; ++i) want += y[i] - m[i];
        EXPECT_NEAR(start_level(loss_of("regression", y), m), want / double(n), 1e-9) << start;

        double sum_y = 0.0, sum_e = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum_y += yp[i];
            sum_e += std::exp(m[i]);
        }
        if (std::abs(start) <= 10.0) {  // e^30 passes the Poisson mean cap
            EXPECT_NEAR(start_level(loss_of("poisson", yp), m), std::log(sum_y / sum_e), 1e-9) << start;
        }

        const double c = start_level(loss_of("binary", yb), m);
        double sum_p = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum_p += 1.0 / (1.0 + std::exp(-(m[i] + c)));
        EXPECT_NEAR(sum_p, 8.0, 1e-8) << start;
    }
}

TEST(StartLevel, WeighsRowsAndFindsNoLevelForPairs) {
    const std::vector<double> y{1.0, 0.0, 1.0, 5.0}, m(4, 0.0), w{1.0, 1.0, 1.0, 3.0};
    // Weighted mean residual: (1 + 0 + 1 + 15) / 6.
    EXPECT_NEAR(start_level(loss_of("regression", y, std::span<const double>(w)), m), 17.0 / 6.0, 1e-12);
    const std::vector<double> labels{1.0, 0.0, 1.0, 0.0}, far(4, 7.0);
    EXPECT_EQ(start_level(loss_of("rank", labels), far), 0.0);
    RoundGradientInputs mix = loss_of("binary", labels);
    mix.settings.rank_mix_alpha = 1.0;
    EXPECT_EQ(start_level(mix, far), 0.0);
    mix.settings.rank_mix_alpha = 0.5;  // the pointwise part's level
    EXPECT_NEAR(start_level(mix, far), -7.0, 1e-9);
}

TEST(StartLevel, MovesTheStartOnlyForTheSweepOrDartAndTheCallersMargins) {
    const std::vector<double> y{10.0, 12.0}, m{0.0, 0.0}, eval{1.0, 2.0, 3.0};
    KorvaneModel model;
    model.learning_rate = 0.1;
    model.refine_every = 0;
    EXPECT_EQ(move_start_to_level(model, loss_of("regression", y), m, std::span<const double>(eval)).level, 0.0);
    model.refine_every = 5;
    const MovedStart moved = move_start_to_level(model, loss_of("regression", y), m, std::span<const double>(eval));
    EXPECT_DOUBLE_EQ(moved.level, 11.0);
    EXPECT_EQ(moved.train, (std::vector<double>{11.0, 11.0}));
    EXPECT_EQ(moved.eval, (std::vector<double>{12.0, 13.0, 14.0}));
    // DART drops the trees that would hold the level: it moves too.
    model.refine_every = 0;
    model.dart_rate = 0.1;
    EXPECT_DOUBLE_EQ(move_start_to_level(model, loss_of("regression", y), m, std::nullopt).level, 11.0);
    // A level no tree could hold at this learning rate stays where it is.
    model.learning_rate = 1e-310;
    EXPECT_EQ(move_start_to_level(model, loss_of("regression", y), m, std::nullopt).level, 0.0);
}

// The level goes to the first tree with nodes and a positive weight, at its
// prediction scale learning_rate x weight, into every node and lookup cell.
TEST(StartLevel, HandsTheLevelToTheFirstTreeThatCanHoldIt) {
    KorvaneModel model;
    model.learning_rate = 0.5;
    model.trees = {DecisionTree{}, stump(1.0, -1.0), stump(2.0, 3.0)};
    model.dart_tree_weights = {1.0, 0.0, 0.25};
    CatLookup lk;
    lk.bin_values = {1.0, 2.0};
    lk.default_value = -1.0;
    model.trees[2].cat_lookups[1] = lk;
    ASSERT_TRUE(hand_level_to_trees(model, 3.0));
    const double shift = 3.0 / (0.5 * 0.25);
    EXPECT_EQ(model.trees[1].values, (std::vector<double>{0.0, 1.0, -1.0}));
    EXPECT_EQ(model.trees[2].values, (std::vector<double>{2.5 + shift, 2.0 + shift, 3.0 + shift}));
    EXPECT_EQ(model.trees[2].cat_lookups[1]->bin_values, (std::vector<double>{1.0 + shift, 2.0 + shift}));
    EXPECT_EQ(model.trees[2].cat_lookups[1]->default_value, -1.0 + shift);

    KorvaneModel empty;
    EXPECT_FALSE(hand_level_to_trees(empty, 1.0));
}

// A fit without starting margins starts at base_score: the plain loss's
// level, which a focused loss moves toward 0 (its stationary margin solves
// pi (1 - p)^(1 + gamma) = (1 - pi) p^(1 + gamma)). One-class labels have
// no finite level, and the fits that may carry a level keep base_score.
TEST(StartLevel, MovesTheBaseScoreToTheFocusedLevel) {
    std::vector<double> y(100, 0.0);
    for (std::size_t i = 0; i < 10; ++i) y[i] = 1.0;
    const double pi = 0.1, prior = std::log(pi / (1 - pi));
    KorvaneModel model;
    model.task = "binary";
    model.learning_rate = 0.1;
    model.dart_rate = 0.5;
    model.base_score = prior;
    RoundGradientInputs loss = loss_of("binary", y);
    struct Case {
        double gamma;
        double expected;
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{1.0, -std::log(std::pow(9.0, 0.5))},
                          Case{2.0, -std::log(std::pow(9.0, 1.0 / 3.0))}}) {
        SCOPED_TRACE(c.gamma);
        loss.settings.binary_focus_gamma = c.gamma;
        EXPECT_NEAR(prior + base_score_level(model, loss), c.gamma > 0.0 ? c.expected : prior, 1e-9);
    }
    loss.settings.binary_focus_gamma = 2.0;
    model.dart_rate = 0.0;
    EXPECT_EQ(base_score_level(model, loss), 0.0);  // trees may carry it
    model.dart_rate = 0.5;
    const std::vector<double> one_class(100, 0.0);
    model.base_score = std::log(1e-6 / (1 - 1e-6));
    EXPECT_EQ(base_score_level(model, loss_of("binary", one_class)), 0.0);
}
