#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "boost/cat_offset_maps.hpp"
#include "boost/leaf_tunings.hpp"
#include "predict/predict_soft.hpp"

using korvane::DecisionTree;
using korvane::KorvaneModel;

TEST(CatOffsetMaps, PassesAndKeys) {
    const uint64_t cases[][2] = {{1, 1}, {4, 4}, {10, 4}};
    for (const auto& c : cases) EXPECT_EQ(korvane::cat_offset_pass_count(c[0]), c[1]);

    // No trees, base score 0: one pass gives each key its clamped Newton
    // step. 3.7 and 3.2 share key 3; NaN and infinity get none.
    const std::vector<double> raw = {3.7, 3.2, 5.0, 5.0, 5.0, std::nan(""), INFINITY};
    const std::vector<double> y = {1, 1, 0, 0, 1, 1, 0};
    const uint64_t n = y.size();
    const korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 2);
    KorvaneModel m;
    m.task = "binary";
    m.base_score = 0.0;
    m.cat_features = {true};
    m.cat_offset_smooth = 1.0;
    m.cat_offset_passes = 1;
    korvane::fit_cat_offset_maps(m, d, korvane::TrainingRows{y}, raw, 1);
    ASSERT_EQ(m.cat_offset_maps.size(), 1u);
    const korvane::CategoryMap& map = m.cat_offset_maps[0];
    ASSERT_EQ(map.size(), 2u);
    EXPECT_DOUBLE_EQ(map.at(3), std::clamp(-(2 * -0.5) / (1.0 + 2 * 0.25), -2.0, 2.0));
    EXPECT_DOUBLE_EQ(map.at(5), -(0.5 + 0.5 - 0.5) / (1.0 + 3 * 0.25));

    // Zero weights leave a key without hessian, and so without an entry.
    const std::vector<double> w = {0, 0, 1, 1, 1, 1, 1};
    korvane::fit_cat_offset_maps(m, d, korvane::TrainingRows{y, std::span<const double>(w)}, raw, 1);
    EXPECT_EQ(m.cat_offset_maps[0].count(3), 0u);

    m.task = "regression";
    korvane::fit_cat_offset_maps(m, d, korvane::TrainingRows{y}, raw, 1);
    EXPECT_TRUE(m.cat_offset_maps.empty());
}

namespace {

// One numeric feature with edges 0.5 .. 7.5; raw rows equal their bins.
struct TuningCase {
    korvane::BinnedData data;
    std::vector<double> x, y;
    korvane::EvalSet eval;
};

TuningCase tuning_case() {
    TuningCase c;
    std::vector<uint16_t> bins;
    for (uint16_t r = 0; r < 16; ++r) {
        bins.push_back(r % 8);
        c.x.push_back(r % 8);
        c.y.push_back(r % 8 < 4 ? -1.0 : 1.0);
    }
    c.data = korvane::testing::one_feature(bins, 8);
    c.eval.n_rows = 8;
    for (uint16_t r = 0; r < 8; ++r) {
        c.eval.raw_x.push_back(0.0);  // bin 0: leaf terms contribute nothing here
        c.eval.y.push_back(-1.0);
    }
    return c;
}

// A regression model whose refits land on the mean residual: one whole
// step, no ridge.
KorvaneModel unregularised_regression() {
    KorvaneModel m;
    m.task = "regression";
    m.learning_rate = 1.0;
    m.lambda_reg = 0.0;
    return m;
}

}  // namespace

TEST(LeafTunings, SoftScalesFromTheEdges) {
    const std::vector<std::vector<double>> edges = {{0, 1, 2, 3}, {2.0}, {1, 1, 1}, {}};
    EXPECT_EQ(korvane::soft_leaf_feature_scales(edges, 5), (std::vector<double>{0.75, 1.0, 1.0, 1.0, 1.0}));
    EXPECT_EQ(korvane::soft_bandwidth_candidates(-0.5), (std::vector<double>{0.3, 0.5, 0.8, 1.2}));
    EXPECT_EQ(korvane::soft_bandwidth_candidates(0.8), (std::vector<double>{0.8}));
}

TEST(LeafTunings, EqualLossesDropTheLeafTerms) {
    TuningCase c = tuning_case();
    KorvaneModel m;
    m.task = "regression";
    m.leaf_linear = true;
    DecisionTree t = korvane::testing::single_leaf(-1.0);
    t.ramp_k = 1;
    t.ramp_features = {0};
    t.ramp_slopes = {0.25};
    m.trees = {t};
    korvane::PostFitInputs in{c.data, korvane::TrainingRows{c.y, std::nullopt, std::nullopt, &c.eval}, c.x, 1};
    korvane::tune_leaf_linear(m, in);
    EXPECT_EQ(m.trees[0].ramp_slopes[0], 0.0);

    // Where the slope helps, it stays.
    for (uint16_t r = 0; r < 8; ++r) {
        c.eval.raw_x[r] = r;
        c.eval.y[r] = 0.1 * (-1.0 + 0.25 * r);
    }
    m.trees[0].ramp_slopes[0] = 0.25;
    korvane::tune_leaf_linear(m, in);
    EXPECT_EQ(m.trees[0].ramp_slopes[0], 0.25);
}

TEST(LeafTunings, SoftTiesKeepTheEarlierBandwidth) {
    // A one-leaf tree routes the same at every bandwidth, so every candidate
    // refits to the same value and ties; all beat the poor hard start.
    TuningCase c = tuning_case();
    KorvaneModel m = unregularised_regression();
    m.soft_leaf_bandwidth = -1.0;
    m.trees = {korvane::testing::single_leaf(5.0)};
    korvane::PostFitInputs in{c.data, korvane::TrainingRows{c.y, std::nullopt, std::nullopt, &c.eval}, c.x, 1};
    korvane::tune_soft_bandwidth(m, in);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.3);
    EXPECT_NEAR(m.trees[0].values[0], 0.0, 1e-12);  // the mean target

    // Without evaluation rows: a fixed bandwidth is stored and refit, the
    // automatic search changes nothing.
    in.rows.eval = nullptr;
    m.trees = {korvane::testing::single_leaf(5.0)};
    m.soft_predict_bandwidth = 0.0;
    korvane::tune_soft_bandwidth(m, in);
    EXPECT_EQ(m.trees[0].values[0], 5.0);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.0);
    m.soft_leaf_bandwidth = 0.8;
    korvane::tune_soft_bandwidth(m, in);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.8);
    EXPECT_NEAR(m.trees[0].values[0], 0.0, 1e-12);
}

TEST(LeafTunings, SoftRefitFitsValuesOnTopOfTheLeafTerms) {
    // One leaf with a ramp on the feature (rows at bins 0 .. 7): with
    // lambda 0 the refitted value is the mean of y minus the ramp, so the
    // soft output (value + ramp) fits y; a value fitted to y alone would
    // count the ramp twice.
    TuningCase c = tuning_case();
    KorvaneModel m = unregularised_regression();
    DecisionTree t = korvane::testing::single_leaf(5.0);
    t.ramp_k = 1;
    t.ramp_features = {0};
    t.ramp_slopes = {0.25};
    m.trees = {t};
    korvane::PostFitInputs in{c.data, korvane::TrainingRows{c.y}, c.x, 1};
    korvane::soft_leaf_refit_pass(m, in, 0.5, std::vector<double>{1.0});
    double want = 0.0;
    for (std::size_t i = 0; i < c.y.size(); ++i) want += c.y[i] - 0.25 * c.x[i];
    want /= double(c.y.size());
    EXPECT_NEAR(m.trees[0].values[0], want, 1e-12);
}

TEST(LeafTunings, SoftTuningRoutesTheWidenedRows) {
    // Bins of two columns, the second one virtual (x0 * x0): the raw rows
    // hold one value, the widened rows the same (nothing materialised).
    // The tuning runs on them and refits; given no widened rows but bins
    // with a materialised derived column, it would not know that column.
    TuningCase c = tuning_case();
    korvane::BinnedData data = c.data;
    data.bin_edges.push_back({0.0, 1.0, 4.0, 9.0, 16.0, 25.0, 36.0, 49.0});
    data.is_categorical.push_back(false);
    data.n_features = 2;
    data.n_raw_features = 1;
    data.virtual_first_id = 1;
    data.virtual_defs.push_back(korvane::vf::Square{0});
    KorvaneModel m = unregularised_regression();
    m.soft_leaf_bandwidth = 0.8;
    DecisionTree t = korvane::testing::single_leaf(5.0);
    m.trees = {t};
    korvane::PostFitInputs virt{data, korvane::TrainingRows{c.y}, c.x, 1};
    korvane::tune_soft_bandwidth(m, virt);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.8);
    EXPECT_NEAR(m.trees[0].values[0], 0.0, 1e-12);

    // A materialised derived column: the raw rows are too narrow, the
    // widened ones are routed.
    data.virtual_defs.clear();
    data.virtual_first_id = korvane::NO_VIRTUAL_FEATURE;
    data.n_raw_features = 2;
    m.trees = {t};
    m.soft_predict_bandwidth = 0.0;
    korvane::PostFitInputs narrow{data, korvane::TrainingRows{c.y}, c.x, 1};
    korvane::tune_soft_bandwidth(m, narrow);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.0);
    EXPECT_EQ(m.trees[0].values[0], 5.0);
    std::vector<double> wide;
    for (double v : c.x) wide.insert(wide.end(), {v, v * v});
    narrow.wide = korvane::WideRows{wide, {}, 2};
    korvane::tune_soft_bandwidth(m, narrow);
    EXPECT_EQ(m.soft_predict_bandwidth, 0.8);
    EXPECT_NEAR(m.trees[0].values[0], 0.0, 1e-12);
}
