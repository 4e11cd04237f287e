#include "boost/fold_ordered.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"

using korvane::FoldOrderedSettings;

TEST(FoldOrdered, Activation) {
    struct Case {
        const char* what;
        FoldOrderedSettings s;
        uint64_t n_rows, k;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"7 rows", {2, "binary", false, 0, 0}, 7, 0},
        {"8 rows", {2, "binary", false, 0, 0}, 8, 2},
        {"5 folds", {5, "regression", false, 0, 0}, 1000, 5},
        {"off", {0, "binary", false, 0, 0}, 1000, 0},
        {"dart", {2, "binary", false, 0, 0.1}, 1000, 0},
        {"negative correlation", {2, "binary", false, 0.5, 0}, 1000, 0},
        {"multiclass", {2, "multiclass", false, 0, 0}, 1000, 0},
        {"out-of-sample mode", {2, "binary", true, 0, 0}, 1000, 0},
        {"NaN is not > 0", {2, "binary", false, nan, nan}, 1000, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(korvane::fold_count(c.s, c.n_rows), c.k) << c.what;
}

TEST(FoldOrdered, FoldsAreBalancedAndFollowTheSeed) {
    const std::vector<uint8_t> a = korvane::assign_row_folds(8, 2, 42);
    EXPECT_EQ(std::count(a.begin(), a.end(), 0), 4);
    EXPECT_EQ(a, korvane::assign_row_folds(8, 2, 42));
    EXPECT_NE(korvane::assign_row_folds(64, 2, 42), korvane::assign_row_folds(64, 2, 43));
    EXPECT_EQ(korvane::assign_row_folds(1, 2, 7), (std::vector<uint8_t>{0}));  // no shuffle below 2 rows
}

TEST(FoldOrdered, UpdateUsesTheOtherFoldsOfTheLeaf) {
    // Stump on feature 0: rows 0-3 left, rows 4-7 right. The left leaf holds
    // both folds; the right leaf's rows all belong to fold 0.
    korvane::DecisionTree t = korvane::testing::stump(0, 0.0, 0.0);
    korvane::BinnedData d = korvane::testing::one_feature({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    const std::vector<uint8_t> fold = {0, 1, 0, 1, 0, 0, 0, 0};
    const std::vector<double> g = {1, 2, 3, 4, 5, 6, 7, 8}, h = {1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<double> scores(16, 0.5);
    const double lambda = 1.0, step = 0.1;
    korvane::update_fold_scores(t, d, g, h, fold, lambda, step, 2, {}, scores);
    // Row 0 (fold 0, left): the other fold holds rows 1 and 3: G 6, H 2.
    EXPECT_DOUBLE_EQ(scores[0], 0.5 - step * 6.0 / (lambda + 2.0));
    // Row 1 (fold 1, left): rows 0 and 2: G 4, H 2; its entry is in block 1.
    EXPECT_DOUBLE_EQ(scores[8 + 1], 0.5 - step * 4.0 / (lambda + 2.0));
    EXPECT_DOUBLE_EQ(scores[1], 0.5);  // other folds' entries are never touched
    // The right leaf has no other-fold rows: d = 0 leaves the scores alone.
    for (int i = 4; i < 8; ++i) EXPECT_DOUBLE_EQ(scores[i], 0.5) << i;
    // A leaf cache gives the same result as walking the tree.
    std::vector<double> cached(16, 0.5);
    const std::vector<uint32_t> leaf = {1, 1, 0xFFFFFFFFu, 1, 2, 2, 2, 2};
    korvane::update_fold_scores(t, d, g, h, fold, lambda, step, 2, leaf, cached);
    EXPECT_EQ(cached, scores);
}

TEST(FoldOrdered, StateStartsFromTheTrainingScores) {
    const std::vector<double> start = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    korvane::FoldOrdered folds(2, 3, start);
    const std::span<const double> own = folds.own_fold_scores();
    EXPECT_EQ(std::vector<double>(own.begin(), own.end()), start);
}
