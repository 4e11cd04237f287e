#include "multiclass/class_start_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "multiclass/multiclass_fixtures.hpp"

namespace {

// 40 rows of three classes (20, 12 and 8 rows) from margins far off their
// level, varying by row.
struct FarStart {
    static constexpr uint64_t kRows = 40, kClasses = 3;
    std::vector<double> labels, scores;
    FarStart() {
        for (uint64_t i = 0; i < kRows; ++i) {
            labels.push_back(i < 20 ? 0.0 : i < 32 ? 1.0 : 2.0);
            const double wobble = 0.1 * double(i % 5);
            for (double v : {-2.0 + wobble, 2.0, 3.0 - wobble}) scores.push_back(v);
        }
    }
};

// The summed class gradient, sum of w (p - t), at `scores`.
double class_gradient_sum(const std::vector<double>& scores, const korvane::ClassLevelLoss& loss, uint64_t c) {
    const uint64_t n = loss.labels.size(), k = loss.targets.n_classes;
    std::vector<double> probs(n * k), g(n), h(n);
    korvane::softmax_rows_tempered(scores, probs, n, k, loss.temperature);
    korvane::class_gradients(loss.targets, probs, loss.labels, c, g, h);
    double sum = 0.0;
    for (double v : g) sum += v;
    return sum;
}

}  // namespace

TEST(ClassStartLevel, LevelsZeroEveryClassGradientAndMoveEveryRowAlike) {
    const std::vector<double> weights = {1.0, 2.0, 0.5};
    struct Case {
        const char* name;
        double smooth, temperature;
        bool weighted;
    };
    for (const Case& c : {Case{"plain", 0.0, 1.0, false}, Case{"smoothed, weighted", 0.1, 1.0, true},
                          Case{"tempered", 0.0, 2.0, false}}) {
        FarStart f;
        const korvane::ClassLevelLoss loss{
            f.labels,
            korvane::ClassTargets{FarStart::kClasses, c.smooth,
                                  c.weighted ? std::span<const double>(weights) : std::span<const double>()},
            c.temperature};
        const std::vector<double> before = f.scores;
        std::vector<double> probs(before.size()), g(FarStart::kRows), h(FarStart::kRows);
        const std::vector<double> level =
            korvane::fit_class_levels(f.scores, loss, FarStart::kRows, FarStart::kClasses, probs, g, h);
        ASSERT_EQ(level.size(), FarStart::kClasses) << c.name;
        EXPECT_GT(level[0], 1.0) << c.name;  // class 0 starts lowest and holds the most rows
        for (uint64_t k = 0; k < FarStart::kClasses; ++k)
            EXPECT_NEAR(class_gradient_sum(f.scores, loss, k), 0.0, 1e-7) << c.name << " class " << k;
        for (uint64_t i = 0; i < FarStart::kRows; ++i)
            for (uint64_t k = 0; k < FarStart::kClasses; ++k)
                EXPECT_NEAR(f.scores[i * 3 + k] - before[i * 3 + k], level[k], 1e-12) << c.name;
    }
}

TEST(ClassStartLevel, EachClassFirstTreeThatCanHoldItTakesTheMove) {
    using korvane::testing::single_leaf;
    using korvane::testing::stump;
    korvane::KorvaneModel m;
    m.multiclass_trees_per_class = 2;  // trees 0-1 class 0, 2-3 class 1, 4-5 class 0 again
    m.trees = {stump(2, 0.5, -0.5), single_leaf(0.1), stump(1, 0.2, 0.3),
               single_leaf(-0.2), stump(3, 1.0, 2.0), single_leaf(0.0)};
    // Class 1's first tree cannot hold a move: a value would leave the finite range.
    m.trees[2].values[1] = std::numeric_limits<double>::infinity();
    m.dart_tree_weights = {0.5, 1.0, 1.0, 1.0, 1.0, 1.0};
    const std::vector<korvane::DecisionTree> before = m.trees;
    const std::vector<double> level = {0.3, 0.6};
    const std::vector<uint8_t> held = korvane::hand_class_levels(m, level, 0.1);
    EXPECT_EQ(held, (std::vector<uint8_t>{1, 1}));
    // Class 0: tree 0 at its DART weight, 0.3 / (0.1 x 0.5) on every node.
    for (std::size_t v = 0; v < before[0].values.size(); ++v)
        EXPECT_DOUBLE_EQ(m.trees[0].values[v], before[0].values[v] + 6.0);
    // Class 1: tree 2 is skipped, tree 3 takes 0.6 / 0.1.
    EXPECT_EQ(m.trees[2].values, before[2].values);
    EXPECT_DOUBLE_EQ(m.trees[3].values[0], -0.2 + 6.0);
    for (std::size_t t : {1u, 4u, 5u}) EXPECT_EQ(m.trees[t].values, before[t].values) << "tree " << t;

    // A zero level is held and moves nothing; a class without trees holds nothing.
    korvane::KorvaneModel empty;
    empty.multiclass_trees_per_class = 1;
    EXPECT_EQ(korvane::hand_class_levels(empty, std::vector<double>{0.0, 0.4}, 0.1),
              (std::vector<uint8_t>{1, 0}));
}
