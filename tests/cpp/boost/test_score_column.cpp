#include "boost/score_column.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "boost/fold_ordered.hpp"
#include "boost/gradients.hpp"
#include "boost/round_gradients.hpp"
#include "data/binning.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

using korvane::KorvaneModel;

TEST(ScoreColumn, Activation) {
    korvane::BinnedData d = korvane::testing::one_feature({0, 1, 2, 3}, 4);
    KorvaneModel base;
    base.self_score_splits = true;
    EXPECT_TRUE(korvane::score_column_active(base, d));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        void (*set)(KorvaneModel&);
    };
    for (Case c : {Case{"off", [](KorvaneModel& m) { m.self_score_splits = false; }},
                   Case{"poisson", [](KorvaneModel& m) { m.task = "poisson"; }},
                   Case{"leafwise", [](KorvaneModel& m) { m.grow_policy = "leafwise"; }},
                   Case{"dart", [](KorvaneModel& m) { m.dart_rate = 0.1; }},
                   Case{"n_refine", [](KorvaneModel& m) { m.n_refine = 1; }},
                   Case{"leaf_linear", [](KorvaneModel& m) { m.leaf_linear = true; }},
                   Case{"out-of-sample", [](KorvaneModel& m) { m.ordered_boost = true; m.subsample_rate = 0.5; }}}) {
        KorvaneModel m = base;
        c.set(m);
        EXPECT_FALSE(korvane::score_column_active(m, d)) << c.what;
    }
    KorvaneModel m = base;
    m.dart_rate = nan;  // a NaN keeps the column off
    EXPECT_FALSE(korvane::score_column_active(m, d));
    m = base;
    m.ordered_boost = true;  // ordered boosting without subsampling keeps it
    EXPECT_TRUE(korvane::score_column_active(m, d));
    d.is_categorical[0] = true;
    EXPECT_FALSE(korvane::score_column_active(base, d));
    EXPECT_EQ(korvane::score_column_bins(256, 400), 100u);
    EXPECT_EQ(korvane::score_column_bins(256, 40), 32u);
    EXPECT_EQ(korvane::score_column_bins(16, 400), 16u);
}

TEST(ScoreColumn, RefreshKeepsTheRowMajorCopyAndConversionRoutesOnScores) {
    korvane::BinnedData d = korvane::testing::random_columns(64, 2, 8, 3);
    std::vector<double> start(64), y(64);
    for (uint64_t i = 0; i < 64; ++i) {
        start[i] = std::sin(double(i));
        y[i] = double(i % 7);
    }
    korvane::FoldOrdered blocks(4, 11, start);
    korvane::ScoreColumn col(d, blocks, 256);
    EXPECT_EQ(col.column(), 2u);
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_raw_features, 2u);  // prediction rows keep their width
    korvane::ensure_row_major_bins(d);

    // The blocks take a tree; the column follows each row's own-fold score,
    // in which the leaves never saw that row.
    korvane::GradientSettings regression;
    regression.task = "regression";
    blocks.add_tree(korvane::testing::stump(3, 0.0, 0.0), d, 1.0, 0.5, {});
    blocks.end_round(korvane::RoundGradientInputs{regression, y, std::nullopt});
    col.refresh();
    ASSERT_EQ(d.row_major_bins.size(), 64u * 3u);
    for (uint64_t r = 0; r < 64; ++r) EXPECT_EQ(d.row_major_bins[r * 3 + 2], d.bin_indices[2 * 64 + r]);
    const std::span<const double> own = blocks.own_fold_scores();
    const std::vector<double> scores(own.begin(), own.end());
    ASSERT_NE(scores, start);
    const std::span<const uint16_t> bins(d.bin_indices.data() + 2 * 64, 64);
    for (uint64_t a = 0; a < 64; ++a)
        for (uint64_t b = 0; b < 64; ++b) {
            if (scores[a] < scores[b]) {
                EXPECT_LE(bins[a], bins[b]) << a << " " << b;
            }
        }

    // A stump on the score column: after conversion, routing each row on its
    // score gives the leaf its bin gave.
    korvane::DecisionTree t = korvane::testing::stump(5, -1.0, 1.0);
    t.split_features[0] = 2;
    std::vector<double> binned_out(64, 0.0);
    korvane::add_tree_predictions_binned(t, d, binned_out, 1.0);
    ASSERT_TRUE(col.convert(t));
    EXPECT_EQ(t.split_features[0], korvane::SCORE_SPLIT_FEATURE);
    EXPECT_FALSE(col.convert(t));  // nothing left to convert
    // The scored evaluation on a matrix without the column.
    std::vector<uint16_t> eval_bins(d.bin_indices.begin(), d.bin_indices.begin() + 2 * 64);
    std::vector<double> eval_scores = scores;
    korvane::add_tree_predictions_bin_matrix_scored(t, eval_bins, 64, eval_scores, {}, 1.0);
    // Both updates add 1.0 x the leaf value to a score (binned_out from 0), so
    // the scored result is exactly the same addition on the old score.
    for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(eval_scores[i], scores[i] + binned_out[i]) << i;
}
