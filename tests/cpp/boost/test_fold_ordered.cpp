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

namespace {

// Stump on feature 0: rows 0-3 left (node 1), rows 4-7 right (node 2). The
// left leaf holds both folds; the right leaf's rows all belong to fold 0.
struct StumpFixture {
    korvane::DecisionTree tree = korvane::testing::stump(0, 0.0, 0.0);
    korvane::BinnedData data = korvane::testing::one_feature({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    std::vector<uint8_t> fold = {0, 1, 0, 1, 0, 0, 0, 0};
    std::vector<double> g = {1, 2, 3, 4, 5, 6, 7, 8}, h = std::vector<double>(8, 1.0);

    korvane::FoldTree fold_tree(double lambda, double step) const {
        korvane::FoldTree t;
        korvane::fold_tree_leaves(tree, data, {}, t.leaf);
        t.nodes = tree.split_features.size();
        t.lambda = lambda;
        t.step = step;
        return t;
    }
};

}  // namespace

TEST(FoldOrdered, CrossFitMovesEveryRowByTheOtherFoldsLeaf) {
    const StumpFixture fx;
    const double lambda = 1.0, step = 0.1;
    const korvane::FoldTree t = fx.fold_tree(lambda, step);
    std::vector<double> sums;
    // Block 0 takes the leaves of fold 1's rows, for all rows of both folds:
    // left G 2 + 4, H 2; the right leaf has no fold-1 rows and stays.
    std::vector<double> block0(8, 0.5);
    korvane::cross_fit_block(t, fx.g, fx.h, fx.fold, 0, block0, {}, sums);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(block0[i], 0.5 - step * 6.0 / (lambda + 2.0)) << i;
    for (int i = 4; i < 8; ++i) EXPECT_EQ(block0[i], 0.5) << i;
    // Block 1 takes fold 0's rows: left rows 0 and 2 (G 4, H 2), right rows
    // 4-7 (G 26, H 4), fold-1 rows included.
    std::vector<double> block1(8, 0.5);
    korvane::cross_fit_block(t, fx.g, fx.h, fx.fold, 1, block1, {}, sums);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(block1[i], 0.5 - step * 4.0 / (lambda + 2.0)) << i;
    for (int i = 4; i < 8; ++i) EXPECT_DOUBLE_EQ(block1[i], 0.5 - step * 26.0 / (lambda + 4.0)) << i;
    // A class column of 3: only entry i * 3 + 2 moves.
    std::vector<double> column(24, 0.5);
    korvane::cross_fit_block(t, fx.g, fx.h, fx.fold, 1, column, korvane::FoldScoreLayout{3, 2}, sums);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(column[i * 3 + 2], block1[i]) << i;
        EXPECT_EQ(column[i * 3], 0.5) << i;
        EXPECT_EQ(column[i * 3 + 1], 0.5) << i;
    }
}

TEST(FoldOrdered, CachedLeavesMatchTheWalk) {
    const StumpFixture fx;
    std::vector<uint32_t> walked, cached;
    korvane::fold_tree_leaves(fx.tree, fx.data, {}, walked);
    const std::vector<uint32_t> row_leaf = {1, 1, 0xFFFFFFFFu, 1, 2, 2, 2, 2};
    korvane::fold_tree_leaves(fx.tree, fx.data, row_leaf, cached);
    EXPECT_EQ(walked, (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(cached, walked);
}

TEST(FoldOrdered, BlocksTakeTheRoundsTreesAtTheirOwnGradients) {
    const StumpFixture fx;
    const std::vector<double> start = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    const std::vector<double> y = {1, 0, 1, 0, 2, 2, 2, 2};
    korvane::FoldOrdered folds(2, 3, start);
    std::vector<uint8_t> fold(folds.row_fold().begin(), folds.row_fold().end());
    korvane::GradientSettings regression;
    regression.task = "regression";
    const korvane::RoundGradientInputs loss{regression, y, std::nullopt};

    // A round without trees leaves every block as it was.
    folds.end_round(loss);
    for (uint64_t k = 0; k < 2; ++k) {
        const std::span<const double> b = folds.block(k);
        EXPECT_EQ(std::vector<double>(b.begin(), b.end()), start) << k;
    }
    // Two trees of one round, the second rescaled afterwards: both are taken
    // at the gradients of the round's start (regression: g = s - y, h = 1).
    const double lambda = 1.0;
    folds.add_tree(fx.tree, fx.data, lambda, 0.3, {});
    folds.add_tree(fx.tree, fx.data, lambda, 0.15, {});
    const std::vector<double> factors = {1.0, 2.0};
    folds.rescale_round(factors);
    folds.end_round(loss);
    for (uint64_t k = 0; k < 2; ++k) {
        for (uint64_t l = 0; l < 2; ++l) {
            double G = 0.0, H = 0.0;
            for (uint64_t i = 4 * l; i < 4 * l + 4; ++i)
                if (fold[i] != k) {
                    G += start[i] - y[i];
                    H += 1.0;
                }
            for (uint64_t i = 4 * l; i < 4 * l + 4; ++i) {
                const double expected = H > 0.0 ? start[i] - 0.6 * G / (lambda + H) : start[i];
                EXPECT_NEAR(folds.block(k)[i], expected, 1e-15) << k << " " << i;
            }
        }
    }
    // Each row reads its own fold's block.
    const std::span<const double> own = folds.own_fold_scores();
    for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(own[i], folds.block(fold[i])[i]) << i;
    // The growth vectors are kept as handed in.
    folds.keep_growth(fx.g, fx.h);
    EXPECT_EQ(std::vector<double>(folds.growth_grad().begin(), folds.growth_grad().end()), fx.g);
}

TEST(FoldOrdered, StateStartsFromTheTrainingScores) {
    const std::vector<double> start = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    korvane::FoldOrdered folds(2, 3, start);
    const std::span<const double> own = folds.own_fold_scores();
    EXPECT_EQ(std::vector<double>(own.begin(), own.end()), start);
}
