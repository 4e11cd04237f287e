// Training rows of a model with score splits take the route prediction
// takes: the margins the rounds leave on them are the model's own
// prediction on those rows.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/boosting_loop.hpp"
#include "data/binning.hpp"
#include "model/predict.hpp"
#include "predict/predict_rows.hpp"

namespace korvane {
namespace {

// One variation of a model with score splits. The setter edits the model before the data is
// binned, so a case can change the bin count too.
struct RouteCase {
    std::string name;
    std::function<void(KorvaneModel&)> set;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RouteCase; without it the parameter would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// y: a smooth signal in the first two of four normal columns plus noise.
void make_rows(uint64_t n, std::vector<double>& x, std::vector<double>& y) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd;
    x.resize(n * 4);
    y.resize(n);
    // The draw order is part of the data: four features, then the noise, for each row. Changing it
    // gives all cases a different training set.
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t f = 0; f < 4; ++f) x[i * 4 + f] = nd(rng);
        y[i] = 2.0 * std::tanh(x[i * 4]) + x[i * 4 + 1] * x[i * 4 + 1] + 0.5 * nd(rng);
    }
}

class ScoreRoute : public ::testing::TestWithParam<RouteCase> {};

// Trains on 400 rows for 25 rounds, collects the margins the training loop leaves, and compares
// them row by row with a prediction made from the raw features of the same rows.
TEST_P(ScoreRoute, TrainingMarginsArePredictionsOnTheTrainingRows) {
    const uint64_t n = 400, rounds = 25;
    std::vector<double> x, y;
    make_rows(n, x, y);
    KorvaneModel m;
    m.self_score_splits = true;
    m.max_depth = 4;
    m.num_bins = 64;
    // Must run before binning, which reads m.num_bins: few_bins lowers it from 64 to 16.
    GetParam().set(m);
    BinnedData data = binned_data_new(x, n, 4, m.num_bins, {}, 0);
    m.n_features = data.n_features;
    set_base_scores(m, TrainingRows{y});
    std::vector<double> margins;
    train_single_output(m, data, TrainingRows{y}, data.n_features, rounds, x, 4, &margins);
    ASSERT_EQ(margins.size(), n);
    // A score split carries the reserved number SCORE_SPLIT_FEATURE in place of a column index, so
    // one match in any tree is enough.
    bool score_split = false;
    for (const DecisionTree& t : m.trees)
        for (uint32_t f : t.split_features) score_split = score_split || f == SCORE_SPLIT_FEATURE;
    ASSERT_TRUE(score_split) << "no tree split on the score: the case shows nothing";
    // Training is finished with the binned data here, so the model can take it over; data must not
    // be read after this.
    m.binned = std::move(data);
    PredictInput in;
    in.features = x;
    in.width = 4;
    in.input = x;
    in.input_width = 4;
    in.n_rows = n;
    const std::vector<double> pred = predict_ensemble(ensemble_view(m), in);
    for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(margins[i], pred[i], 1e-12) << "row " << i;
}

// The last argument names each test after its case, so case names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, ScoreRoute,
    ::testing::Values(RouteCase{"alone", [](KorvaneModel&) {}},
                      RouteCase{"extra_trees", [](KorvaneModel& m) { m.extra_trees = true; }},
                      RouteCase{"leaf_median", [](KorvaneModel& m) { m.leaf_median = true; }},
                      RouteCase{"leaf_trim", [](KorvaneModel& m) { m.leaf_trim_pct = 0.1; }},
                      RouteCase{"few_bins", [](KorvaneModel& m) { m.num_bins = 16; }},
                      RouteCase{"leaf_correction", [](KorvaneModel& m) { m.leaf_correction = 1; }},
                      RouteCase{"stein", [](KorvaneModel& m) { m.stein_leaves = true; }},
                      RouteCase{"two_trees", [](KorvaneModel& m) { m.n_trees_per_round = 2; }},
                      RouteCase{"fold_ordered", [](KorvaneModel& m) { m.fold_ordered = 4; }},
                      RouteCase{"subsample", [](KorvaneModel& m) { m.subsample_rate = 0.7; }}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
