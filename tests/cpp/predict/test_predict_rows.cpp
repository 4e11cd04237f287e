#include "predict/predict_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "platform/parallel.hpp"
#include "predict/output_bound.hpp"
#include "predict/predict_fixtures.hpp"
#include "predict/predict_raw.hpp"
#include "predict/predict_soft.hpp"

namespace korvane {
namespace {

using test::NaN;
using test::TreeMaker;

// A one-feature model whose trees are stumps with known leaf values, so
// every margin can be written down by hand. Feature 0 has edges [0, 1]:
// x <= 0 goes left.
struct StumpModel {
    BinnedData binned;
    std::vector<DecisionTree> trees;
    std::vector<double> weights, class_base;
    std::vector<CategoryMap> offsets;
    VerticalPrior prior;
    EnsembleView view;

    StumpModel() {
        binned.bin_edges = {{0.0, 1.0}};
        binned.is_categorical = {false};
        binned.n_features = 1;
        view.binned = &binned;
        view.learning_rate = 0.5;
        view.base_score = 10.0;
    }
    void add(double left, double right) {
        TreeMaker m;
        auto [l, r] = m.split(0, 0, 0, true);
        m.t.values[l] = left;
        m.t.values[r] = right;
        trees.push_back(m.t);
    }
    void sync() {
        view.trees = trees;
        view.tree_weights = weights;
        view.class_base_scores = class_base;
        view.cat_offset_maps = offsets;
        view.vertical_prior = &prior;
    }
};

struct Rows {
    std::vector<double> x, init;
    PredictInput in;
    Rows(std::vector<double> values, uint64_t width = 1) : x(std::move(values)) {
        in.features = x;
        in.width = width;
        in.input = x;
        in.input_width = width;
        in.n_rows = x.size() / width;
    }
    Rows& with_init(std::vector<double> s) {
        init = std::move(s);
        in.init_score = init;
        return *this;
    }
};

TEST(PredictRows, StartingMargin) {
    StumpModel m;
    m.add(1.0, 3.0);
    m.sync();
    Rows rows({-1.0, 2.0});
    // Base score, then every tree scaled by weight times rate.
    EXPECT_EQ(predict_ensemble(m.view, rows.in), (std::vector<double>{10.5, 11.5}));
    // The vertical prior: mean plus the effect of each value's slot; a NaN
    // takes slot len(edges) + 1.
    m.prior.mean = 1.0;
    m.prior.edges = {{0.0, 5.0}};
    m.prior.effects = {{0.25, 0.5, 0.75, 2.0}};
    Rows prior_rows({-1.0, 2.0, 9.0, NaN});
    EXPECT_EQ(predict_ensemble(m.view, prior_rows.in),
              (std::vector<double>{1.25 + 0.5, 1.5 + 1.5, 1.75 + 1.5, 3.0 + 0.5}));
    // No such slot: nothing added; a one-slot effect list is skipped.
    m.prior.effects = {{0.25, 0.5, 0.75}};
    EXPECT_EQ(predict_ensemble(m.view, Rows({NaN}).in)[0], 1.0 + 0.5);
    m.prior.effects = {{0.25}};
    EXPECT_EQ(predict_ensemble(m.view, Rows({-1.0}).in)[0], 1.0 + 0.5);
    // init_score wins over both.
    m.prior.effects = {{0.25, 0.5, 0.75, 2.0}};
    Rows with_init({-1.0, 2.0});
    with_init.with_init({100.0, 200.0});
    EXPECT_EQ(predict_ensemble(m.view, with_init.in), (std::vector<double>{100.5, 201.5}));
    EXPECT_EQ(predict_ensemble_truncated(m.view, with_init.in, 0), (std::vector<double>{100.0, 200.0}));
    // Masked and pruned take no init_score: they start from the prior.
    EXPECT_EQ(predict_ensemble_masked(m.view, with_init.in, {}), (std::vector<double>{1.25 + 0.5, 1.5 + 1.5}));
    EXPECT_EQ(predict_ensemble_pruned(m.view, with_init.in, 0.0), (std::vector<double>{1.25 + 0.5, 1.5 + 1.5}));
    // A wrong init_score length is refused.
    Rows bad({1.0, 2.0});
    bad.with_init({1.0});
    EXPECT_THROW(predict_ensemble(m.view, bad.in), std::invalid_argument);
}

TEST(PredictRows, PoissonAndEmptyEnsembles) {
    StumpModel m;
    m.view.task = "poisson";
    m.view.base_score = 0.25;
    m.sync();
    Rows rows({0.0});
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[0], std::exp(0.25));
    m.add(1.0, 3.0);
    m.sync();
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[0], std::exp(0.25 + 0.5));
    EXPECT_EQ(predict_ensemble_truncated(m.view, rows.in, 5)[0], std::exp(0.25 + 0.5));
    // Masked and pruned return the margin itself.
    EXPECT_EQ(predict_ensemble_masked(m.view, rows.in, {})[0], 0.25 + 0.5);
    EXPECT_EQ(predict_ensemble_pruned(m.view, rows.in, 0.0)[0], 0.25 + 0.5);
    EXPECT_TRUE(predict_ensemble(m.view, Rows({}).in).empty());
}

TEST(PredictRows, TreeWeightsAndMask) {
    StumpModel m;
    m.view.base_score = 0.0;
    m.view.learning_rate = 1.0;
    m.add(1.0, 0.0);
    m.add(2.0, 0.0);
    m.add(4.0, 0.0);
    m.weights = {0.5, 3.0};  // the third tree has weight 1
    m.sync();
    Rows rows({-1.0});
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[0], 0.5 + 6.0 + 4.0);
    EXPECT_EQ(predict_ensemble_truncated(m.view, rows.in, 2)[0], 0.5 + 6.0);
    // The mask ignores weights; an entry 0 skips its tree, a short mask keeps the rest.
    EXPECT_EQ(predict_ensemble_masked(m.view, rows.in, {})[0], 7.0);
    const uint8_t mask[] = {1, 0};
    EXPECT_EQ(predict_ensemble_masked(m.view, rows.in, mask)[0], 5.0);
    EXPECT_EQ(predict_ensemble_pruned(m.view, rows.in, 0.0)[0], 7.0);
}

TEST(PredictRows, Checkpoints) {
    StumpModel m;
    m.view.base_score = 1.0;
    m.view.learning_rate = 1.0;
    m.add(1.0, 10.0);
    m.add(2.0, 20.0);
    m.weights = {1.0, 0.5};
    m.sync();
    Rows rows({-1.0, 5.0});
    const uint64_t cps[] = {0, 2, 1, 7, 2};
    // Checkpoint-major: checkpoint j of row r at j * n_rows + r; 7, past the
    // last tree, is the whole model.
    EXPECT_EQ(predict_ensemble_checkpoints(m.view, rows.in, cps),
              (std::vector<double>{1.0, 1.0, 3.0, 21.0, 2.0, 11.0, 3.0, 21.0, 3.0, 21.0}));
    m.view.task = "poisson";
    std::vector<double> p = predict_ensemble_checkpoints(m.view, rows.in, cps);
    EXPECT_EQ(p[0], std::exp(1.0));
    EXPECT_EQ(p[3], std::exp(21.0));
    EXPECT_EQ(p[6], std::exp(3.0));
    m.view.task = "multiclass";
    m.view.n_classes = 2;
    EXPECT_THROW(predict_ensemble_checkpoints(m.view, rows.in, cps), std::invalid_argument);
}

TEST(PredictRows, BinaryCategoryOffsets) {
    StumpModel m;
    m.view.task = "binary";
    m.view.base_score = 0.0;
    m.offsets = {{{3, 0.5}, {-2, 0.25}}};
    m.add(0.0, 0.0);
    m.sync();
    Rows rows({3.9, -2.7, 4.0, NaN, INFINITY});
    EXPECT_EQ(predict_ensemble(m.view, rows.in), (std::vector<double>{0.5, 0.25, 0.0, 0.0, 0.0}));
    // Only predict adds them, and only for "binary".
    EXPECT_EQ(predict_ensemble_truncated(m.view, rows.in, 1)[0], 0.0);
    PredictPlan truncated = prepare_predict(m.view, rows.in, PredictMethod::Truncated, 1);
    EXPECT_EQ(predict_row(truncated, 0), 0.0);
    m.view.task = "regression";
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[0], 0.0);
}

TEST(PredictRows, MulticlassClassMapping) {
    // T = 2 trees per class, K = 3: trees 0,1 -> class 0, 2,3 -> 1, 4,5 -> 2, 6 -> 0.
    StumpModel m;
    m.view.task = "multiclass";
    m.view.n_classes = 3;
    m.view.multiclass_trees_per_class = 2;
    m.view.learning_rate = 0.5;
    m.view.multiclass_tree_lr_scale = 2.0;
    for (int i = 0; i < 7; ++i) m.add(double(1 << i), 0.0);
    m.class_base = {0.5, 0.25, 0.125};
    m.sync();
    Rows rows({-1.0, 5.0});
    std::vector<double> want{0.5 + 1 + 2 + 64, 0.25 + 4 + 8, 0.125 + 16 + 32, 0.5, 0.25, 0.125};
    EXPECT_EQ(predict_ensemble(m.view, rows.in), want);
    // class_base_scores of another length: zeros.
    m.class_base = {1.0};
    m.sync();
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[3], 0.0);
    // init_score: K per row.
    rows.with_init({1, 2, 3, 4, 5, 6});
    std::vector<double> got = predict_ensemble(m.view, rows.in);
    EXPECT_EQ(got, (std::vector<double>{1 + 67, 2 + 12, 3 + 48, 4, 5, 6}));
    EXPECT_EQ(predict_ensemble_truncated(m.view, rows.in, 3),
              (std::vector<double>{1 + 3, 2 + 4, 3, 4, 5, 6}));
    // Masked and pruned: class_base_scores or zeros, rate r, no weights.
    const uint8_t mask[] = {0, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(predict_ensemble_masked(m.view, rows.in, mask),
              (std::vector<double>{2, 12, 48, 0, 0, 0}));
    EXPECT_EQ(predict_ensemble_pruned(m.view, rows.in, 0.0),
              (std::vector<double>{67, 12, 48, 0, 0, 0}));
}

TEST(PredictRows, MulticlassAveragingMode) {
    StumpModel m;
    m.view.task = "multiclass";
    m.view.n_classes = 2;
    m.view.multiclass_trees_per_class = 2;
    m.view.prob_avg = true;
    m.add(0.1, 0.0);  // class 0
    m.add(0.1, 0.0);
    m.add(0.2, 0.0);  // class 1
    m.add(0.4, 0.0);
    m.weights = {9.0, 9.0, 9.0, 9.0};  // no weights in this mode
    m.sync();
    Rows rows({-1.0, 5.0});
    std::vector<double> got = predict_ensemble(m.view, rows.in);
    // Class sums 0.2 and 0.6 (halved: 0.1 and 0.3) normalise to 1/4 and 3/4.
    EXPECT_DOUBLE_EQ(got[0], std::log(0.25));
    EXPECT_DOUBLE_EQ(got[1], std::log(0.75));
    // All outputs 0: every class -ln K.
    EXPECT_EQ(got[2], -std::log(2.0));
    EXPECT_EQ(got[3], -std::log(2.0));
    std::vector<double> pruned = predict_ensemble_pruned(m.view, rows.in, 0.0);
    EXPECT_EQ(std::vector<double>(pruned.begin(), pruned.begin() + 2), std::vector<double>(got.begin(), got.begin() + 2));
    // Masked: per class, the mean of the kept trees' outputs.
    const uint8_t mask[] = {1, 0, 0, 1};
    std::vector<double> masked = predict_ensemble_masked(m.view, rows.in, mask);
    EXPECT_DOUBLE_EQ(masked[0], std::log(0.1 / 0.5));
    EXPECT_DOUBLE_EQ(masked[1], std::log(0.4 / 0.5));
    // One tree per class: the averaging mode is off.
    m.view.multiclass_trees_per_class = 1;
    m.view.n_classes = 4;
    m.class_base.clear();
    m.weights.clear();
    m.sync();
    EXPECT_EQ(predict_ensemble(m.view, rows.in)[3], 0.4 * 0.5);
}

TEST(PredictRows, FirstNonFiniteOutput) {
    // Poisson: row 1 (x <= 0) reaches margin 800 after the first tree, past
    // exp's range, and 0 after both; row 0 stays at 0 throughout.
    StumpModel m;
    m.view.task = "poisson";
    m.view.base_score = 0.0;
    m.view.learning_rate = 1.0;
    m.add(800.0, 0.0);
    m.add(-800.0, 0.0);
    m.sync();
    Rows rows({5.0, -1.0, -1.0});
    EXPECT_TRUE(std::isfinite(predict_ensemble(m.view, rows.in)[1]));
    auto bad = first_non_finite_output(m.view, rows.in);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->row, 1u);
    EXPECT_EQ(bad->n_trees, 1u);
    // The same margins are finite for a task without the exponential.
    m.view.task = "regression";
    EXPECT_FALSE(first_non_finite_output(m.view, rows.in).has_value());
    // The starting margin counts as the prefix of no trees.
    rows.with_init({0.0, 0.0, NaN});
    bad = first_non_finite_output(m.view, rows.in);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->row, 2u);
    EXPECT_EQ(bad->n_trees, 0u);
    // A NaN leaf counts only for the rows that reach it; weights scale trees.
    StumpModel n;
    n.view.base_score = 0.0;
    n.add(1.0, 2.0);
    n.add(1.0, NaN);
    n.add(1e308, 0.0);
    n.weights = {1.0, 1.0, 4.0};
    n.sync();
    bad = first_non_finite_output(n.view, Rows({-1.0, 5.0}).in);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->row, 0u);  // 1e308 times weight 4 and rate 0.5 overflows at the third tree
    EXPECT_EQ(bad->n_trees, 3u);
    bad = first_non_finite_output(n.view, Rows({5.0}).in);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->n_trees, 2u);
    // Multiclass: each tree moves its own class's margin.
    StumpModel k;
    k.view.task = "multiclass";
    k.view.n_classes = 2;
    k.view.learning_rate = 1.0;
    k.add(1.0, 1.0);
    k.add(1e308, 1.0);
    k.add(1e308, 1.0);
    k.add(1e308, 1.0);
    k.sync();
    // Row 1's class 0 reaches 1e308 + 1 after three trees, class 1 2e308 after four.
    bad = first_non_finite_output(k.view, Rows({5.0, -1.0}).in);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->row, 1u);
    EXPECT_EQ(bad->n_trees, 4u);
    // Probability averaging always gives finite log shares.
    k.view.multiclass_trees_per_class = 2;
    k.view.prob_avg = true;
    EXPECT_FALSE(first_non_finite_output(k.view, Rows({5.0, -1.0}).in).has_value());
}

TEST(PredictRows, MarginBound) {
    StumpModel m;
    m.view.learning_rate = 0.5;
    m.add(1.0, -3.0);
    m.add(2.0, 0.5);
    m.weights = {2.0};
    m.sync();
    // |start| + 3 * |2 * 0.5| + 2 * |1 * 0.5|.
    EXPECT_EQ(ensemble_margin_bound(m.view, -4.0), 4.0 + 3.0 + 1.0);
    m.view.task = "binary";
    m.offsets = {{{1, -0.25}, {2, 0.125}}, {}};
    m.sync();
    EXPECT_EQ(ensemble_margin_bound(m.view, 0.0), 4.25);
    // A NaN leaf, a row-dependent leaf or a soft walk: no bound to read.
    m.trees[1].values[1] = NaN;
    m.sync();
    EXPECT_TRUE(std::isnan(ensemble_margin_bound(m.view, 0.0)));
    m.trees[1].values[1] = 2.0;
    m.trees[1].ramp_slopes.assign(m.trees[1].values.size(), 0.0);
    m.sync();
    EXPECT_EQ(ensemble_margin_bound(m.view, 0.0), INFINITY);
    m.trees[1].ramp_slopes.clear();
    m.view.soft_predict_bandwidth = 0.5;
    m.sync();
    EXPECT_EQ(ensemble_margin_bound(m.view, 0.0), INFINITY);
}

// A dataset-shaped model with many random trees of every kind for comparing
// the binned and raw roads.
// The dataset's rows as prediction input (features and input alike).
PredictInput input_rows(const test::Dataset& d) {
    PredictInput in;
    in.features = d.x;
    in.width = d.n_features;
    in.input = d.x;
    in.input_width = d.n_features;
    in.n_rows = d.n_rows;
    return in;
}

struct ForestModel {
    test::Dataset data;
    std::vector<DecisionTree> trees;
    EnsembleView view;

    ForestModel(uint64_t n_trees, bool cats, uint32_t seed) : data(test::make_dataset(300, 5, 3, seed)) {
        for (uint64_t i = 0; i < n_trees; ++i) trees.push_back(test::random_tree(data, 4, seed * 100 + i, cats));
        view.trees = trees;
        view.binned = &data.binned;
        view.learning_rate = 0.1;
        view.base_score = 0.5;
    }
    PredictInput rows() const { return input_rows(data); }
};

std::vector<double> raw_road(ForestModel& f) {
    // A column the rows lack (not a virtual one, which prediction bins from
    // the row) and no tree uses makes the model wider than its rows, which
    // sends every tree to the raw evaluators.
    BinnedData wider = f.data.binned;
    wider.bin_edges.push_back({0.0});
    wider.is_categorical.push_back(false);
    wider.n_features += 1;
    EnsembleView v = f.view;
    v.binned = &wider;
    return predict_ensemble(v, f.rows());
}

TEST(PredictRows, RowsWithoutTheirVirtualColumnsAreBinnedAsTheEvaluationRowsOfTraining) {
    // Column 0 holds codes 3 and 4, column 1 numbers; column 2 is x1 * x1.
    BinnedData b;
    b.bin_edges = {{3.0, 4.0}, {0.0, 1.0}, {1.0, 4.0}};
    b.is_categorical = {true, false, false};
    b.n_features = 3;
    b.virtual_first_id = 2;
    b.virtual_defs.push_back(vf::Square{1});
    TreeMaker by_code;  // code 3 left; missing left; 10 training rows left, 30 right
    auto [cl, cr] = by_code.cat_split(0, 0, {0}, /*mgl=*/true);
    by_code.t.values[cl] = 1.0;
    by_code.t.values[cr] = 5.0;
    by_code.t.node_count = {40, 10, 30};
    TreeMaker by_square;  // left up to the first edge; missing left
    auto [sl, sr] = by_square.split(0, 2, 0, /*mgl=*/true);
    by_square.t.values[sl] = 10.0;
    by_square.t.values[sr] = 20.0;
    std::vector<DecisionTree> trees{by_code.t, by_square.t};
    EnsembleView view;
    view.trees = trees;
    view.binned = &b;
    view.learning_rate = 1.0;
    // An unknown code, a square past the largest double, a known code with
    // a square past the edges, and missing inputs.
    const std::vector<double> x{9.0, 1e200, 4.0, 3.0, NaN, NaN};
    PredictInput in;
    in.features = in.input = x;
    in.width = in.input_width = 2;
    in.n_rows = 3;
    // Training bins both columns as missing in row 0 (an unknown code and a
    // value that is not finite), so prediction takes both missing paths.
    EXPECT_EQ(predict_ensemble(view, in), (std::vector<double>{11.0, 25.0, 11.0}));
    EXPECT_EQ(predict_ensemble_truncated(view, in, 1), (std::vector<double>{1.0, 5.0, 1.0}));
    // The raw walks blend an unknown code by the training rows and take
    // the infinite square as missing too.
    EXPECT_EQ(predict_ensemble_pruned(view, in, 0.0), (std::vector<double>{14.0, 25.0, 11.0}));
}

TEST(PredictRows, BinnedAndRawRoadsAgree) {
    for (bool cats : {false, true}) {
        ForestModel f(40, cats, cats ? 7 : 8);
        PredictInput in = f.rows();
        PredictPlan plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
        ASSERT_FALSE(plan.row_bins.empty());
        EXPECT_EQ(predict_ensemble(f.view, in), raw_road(f));
        // A score split and a lookup make some trees unbinnable: the
        // feature-major road with the scored walk.
        TreeMaker scored;
        auto [l, r] = scored.split(0, SCORE_SPLIT_FEATURE, 0, false);
        scored.t.oblique_thresholds[0] = 0.6f;
        scored.t.values[l] = -1.0;
        scored.t.values[r] = 2.0;
        f.trees.insert(f.trees.begin() + 5, scored.t);
        CatLookup lk;
        lk.feature = 6;
        lk.bin_values = {1.0, 2.0, 3.0, 4.0, 5.0};
        lk.default_value = -3.0;
        f.trees[9].cat_lookups[f.trees[9].values.size() - 1] = lk;
        f.view.trees = f.trees;
        f.view.cat_lookup_smooth = cats ? 1.0 : 0.0;
        plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
        ASSERT_TRUE(plan.row_bins.empty());
        ASSERT_FALSE(plan.column_bins.empty());
        EXPECT_EQ(plan.eval[5], TreeEval::MatrixScored);
        std::vector<double> binned = predict_ensemble(f.view, in);
        EXPECT_EQ(binned, raw_road(f));
        EXPECT_NE(binned, std::vector<double>(binned.size(), binned[0]));
    }
}

// Numeric trees over numeric rows compare raw values with each split's edge
// instead of binning every column; they must reach the leaves the bins
// reach, on values at, just beside and beyond the edges, infinities, signed
// zeros and NaN, and splits past the last edge.
TEST(PredictRows, RawThresholdsDecideAsBins) {
    test::Dataset d = test::make_dataset(3000, 6, 0, 21);
    std::mt19937_64 rng(4);
    const double inf = std::numeric_limits<double>::infinity();
    for (uint64_t r = 0; r < d.n_rows; ++r)
        for (uint64_t f = 0; f < d.n_features; ++f) {
            const std::vector<double>& e = d.binned.bin_edges[f];
            const double edge = e[rng() % e.size()];
            const double picks[] = {edge, std::nextafter(edge, -inf), std::nextafter(edge, inf), inf,
                                    -inf, 0.0, -0.0, NaN, 1e308, -1e308};
            if (rng() % 2 == 0) d.x[r * d.n_features + f] = picks[rng() % 10];
        }
    // Trees over the first five columns only: marking the sixth categorical
    // then sends the same forest down the binned road.
    test::Dataset five = d;
    five.n_features = 5;
    std::vector<DecisionTree> trees;
    for (uint32_t i = 0; i < 25; ++i) trees.push_back(test::random_tree(five, 5, 300 + i, false));
    EnsembleView raw;
    raw.trees = trees;
    raw.binned = &d.binned;
    raw.learning_rate = 0.1;
    raw.base_score = 0.5;
    const PredictInput in = input_rows(d);
    BinnedData with_category = d.binned;
    with_category.is_categorical[5] = true;
    EnsembleView binned = raw;
    binned.binned = &with_category;
    for (PredictMethod method : {PredictMethod::Predict, PredictMethod::Truncated}) {
        const PredictPlan plan = prepare_predict(raw, in, method, trees.size());
        EXPECT_TRUE(plan.row_bins.empty() && plan.column_bins.empty());
        for (TreeEval e : plan.eval) EXPECT_EQ(e, TreeEval::RawPacked);
        const PredictPlan binned_plan = prepare_predict(binned, in, method, trees.size());
        EXPECT_FALSE(binned_plan.row_bins.empty());
        for (uint64_t row = 0; row < in.n_rows; ++row)
            ASSERT_EQ(std::bit_cast<uint64_t>(predict_row(plan, row)),
                      std::bit_cast<uint64_t>(predict_row(binned_plan, row)))
                << "row " << row;
    }
    const std::vector<double> got = predict_ensemble(raw, in);
    EXPECT_EQ(got, predict_ensemble(binned, in));
    EXPECT_NE(got, std::vector<double>(got.size(), got[0]));
}

TEST(PredictRows, BlockedLoopEqualsPerRowBodies) {
    // The whole-call loop walks trees over blocks of rows; it must give what
    // the per-row bodies give, on every road, single output and multiclass.
    ForestModel f(30, true, 12);
    TreeMaker scored;
    auto [l, r] = scored.split(0, SCORE_SPLIT_FEATURE, 0, true);
    scored.t.oblique_thresholds[0] = 0.55f;
    scored.t.values[l] = 0.25;
    scored.t.values[r] = -0.5;
    f.trees.insert(f.trees.begin() + 3, scored.t);
    // An unbalanced numeric tree: rows reach leaves at different depths.
    TreeMaker chain;
    uint32_t n = 0;
    for (int k = 0; k < 12; ++k) {
        auto [cl, cr] = chain.split(n, uint32_t(k % 5), uint16_t(2 + k), k % 2 == 0);
        chain.t.values[cr] = double(k);
        n = cl;
    }
    chain.t.values[n] = -7.0;
    f.trees.push_back(chain.t);
    f.view.trees = f.trees;
    std::vector<double> weights{0.5, 1.5, 2.0};
    f.view.tree_weights = weights;
    PredictInput in = f.rows();
    BinnedData wider = f.data.binned;
    wider.n_features += 1;
    for (const BinnedData* b : {static_cast<const BinnedData*>(&f.data.binned), static_cast<const BinnedData*>(&wider)}) {
        f.view.binned = b;
        f.view.task = "regression";
        PredictPlan plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
        std::vector<double> got = predict_ensemble(f.view, in);
        for (uint64_t row = 0; row < in.n_rows; ++row) ASSERT_EQ(got[row], predict_row(plan, row));
        // Checkpoints, unordered, repeated and past the last tree.
        const uint64_t trees = f.trees.size();
        const std::vector<uint64_t> cps{5, 0, trees, 5, trees + 3, 17, 1};
        plan = prepare_predict(f.view, in, PredictMethod::Checkpoints, trees);
        got = predict_ensemble_checkpoints(f.view, in, cps);
        std::vector<double> snapshots(cps.size());
        for (uint64_t row = 0; row < in.n_rows; ++row) {
            predict_row_checkpoints(plan, row, cps, snapshots);
            for (uint64_t j = 0; j < cps.size(); ++j) ASSERT_EQ(got[j * in.n_rows + row], snapshots[j]);
        }
        // Leaf ids: packed trees in lockstep, the others one row at a time.
        plan = prepare_predict(f.view, in, PredictMethod::LeafIndices, trees);
        ASSERT_EQ(plan.eval.back(), TreeEval::RawPacked);
        std::vector<uint32_t> ids = par_leaf_indices_rows(f.view, in), one_row(trees);
        ASSERT_EQ(ids.size(), in.n_rows * trees);
        for (uint64_t row = 0; row < in.n_rows; ++row) {
            leaf_indices_row(plan, row, one_row);
            ASSERT_EQ(std::vector<uint32_t>(ids.begin() + row * trees, ids.begin() + (row + 1) * trees), one_row);
        }
        f.view.task = "multiclass";
        f.view.n_classes = 3;
        for (bool avg : {false, true}) {
            f.view.prob_avg = avg;
            f.view.multiclass_trees_per_class = 2;
            plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
            got = predict_ensemble(f.view, in);
            std::vector<double> one(3);
            for (uint64_t row = 0; row < in.n_rows; ++row) {
                predict_row_multiclass(plan, row, one);
                ASSERT_EQ(std::vector<double>(got.begin() + row * 3, got.begin() + row * 3 + 3), one);
            }
        }
        f.view.prob_avg = false;
    }
}

TEST(PredictRows, EachTreeGetsTheCheapestEvaluator) {
    ForestModel f(3, true, 3);
    TreeMaker numeric;
    numeric.split(0, 1, 3);
    f.trees.push_back(numeric.t);
    f.view.trees = f.trees;
    BinnedData wider = f.data.binned;
    wider.n_features += 1;
    f.view.binned = &wider;
    PredictInput in = f.rows();
    PredictPlan plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
    EXPECT_TRUE(plan.row_bins.empty() && plan.column_bins.empty());
    EXPECT_EQ(plan.eval.back(), TreeEval::RawPacked);
    EXPECT_EQ(plan.eval[0], tree_is_numeric_plain(f.trees[0]) ? TreeEval::RawPacked : TreeEval::Raw);
    f.view.soft_predict_bandwidth = 0.5;
    plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
    EXPECT_EQ(plan.eval.back(), TreeEval::Soft);
    EXPECT_EQ(plan.soft_scales.size(), wider.bin_edges.size());
    // Only predict routes softly.
    plan = prepare_predict(f.view, in, PredictMethod::Truncated, f.trees.size());
    EXPECT_EQ(plan.eval.back(), TreeEval::RawPacked);
    // On row-major bins a numeric tree is packed, a categorical one walks plainly.
    f.view.soft_predict_bandwidth = 0.0;
    f.view.binned = &f.data.binned;
    plan = prepare_predict(f.view, in, PredictMethod::Predict, f.trees.size());
    EXPECT_EQ(plan.eval.back(), TreeEval::RowBinsPacked);
    for (uint64_t i = 0; i + 1 < f.trees.size(); ++i)
        EXPECT_EQ(plan.eval[i], tree_is_numeric_plain(f.trees[i]) ? TreeEval::RowBinsPacked : TreeEval::RowBinsPlain);
    // Pruned: a tree that routes by thresholds alone is packed with its
    // leaves' shrunk values; one with categorical splits walks to a leaf's
    // folded value, recursing only where a row blends.
    plan = prepare_predict(f.view, in, PredictMethod::Pruned, f.trees.size(), 0.5);
    EXPECT_EQ(plan.eval.back(), TreeEval::RawPacked);
    for (uint64_t i = 0; i + 1 < f.trees.size(); ++i)
        EXPECT_EQ(plan.eval[i], tree_is_numeric_plain(f.trees[i]) ? TreeEval::RawPacked : TreeEval::ShrunkLeaves);
}

// A derived column of small range (edges -0.2 .. 0.1, scale 0.1) split at
// 0: held in the row (an interaction or encoding column) or computed from it
// (a virtual column, x1 - x0). Either way soft routing softens over the
// column's own scale, and a tiny bandwidth gives the hard prediction.
TEST(PredictRows, DerivedColumnsSoftenOverTheirOwnScale) {
    struct Case {
        const char* name;
        bool is_virtual;
    };
    for (const Case c : {Case{"in the row", false}, Case{"virtual", true}}) {
        SCOPED_TRACE(c.name);
        BinnedData b;
        b.bin_edges = {{-3.0, 0.0, 3.0}, {-3.0, 0.0, 3.0}, {-0.2, 0.0, 0.1}};
        b.is_categorical = {false, false, false};
        b.n_features = 3;
        b.n_raw_features = c.is_virtual ? 2 : 3;
        if (c.is_virtual) {
            b.virtual_first_id = 2;
            b.virtual_defs.push_back(vf::Diff{1, 0});
        }
        TreeMaker m;
        auto [l, r] = m.split(0, 2, 1);
        m.t.values[l] = 1.0;
        m.t.values[r] = 5.0;
        std::vector<DecisionTree> trees{m.t};
        EnsembleView view;
        view.trees = trees;
        view.binned = &b;
        view.learning_rate = 1.0;
        // Derived values -0.05, 0.04 and 0.08.
        const std::vector<double> derived{-0.05, 0.04, 0.08};
        std::vector<double> x;
        for (double d : derived) {
            x.insert(x.end(), {0.5, 0.5 + d});
            if (!c.is_virtual) x.push_back(d);
        }
        PredictInput in;
        in.features = in.input = x;
        in.width = in.input_width = c.is_virtual ? 2 : 3;
        in.n_rows = derived.size();
        const std::vector<double> hard = predict_ensemble(view, in);
        EXPECT_EQ(hard, (std::vector<double>{1.0, 5.0, 5.0}));
        view.soft_predict_bandwidth = 0.5;
        const PredictPlan plan = prepare_predict(view, in, PredictMethod::Predict, trees.size());
        ASSERT_EQ(plan.soft_scales.size(), 3u);
        EXPECT_EQ(plan.soft_scales[2], soft_leaf_feature_scales({b.bin_edges[2]}, 1)[0]);
        const std::vector<double> soft = predict_ensemble(view, in);
        for (uint64_t i = 0; i < derived.size(); ++i) {
            const double p = 1.0 / (1.0 + std::exp(-(0.0 - derived[i]) / (0.5 * plan.soft_scales[2])));
            EXPECT_NEAR(soft[i], p * 1.0 + (1.0 - p) * 5.0, 1e-12);
        }
        view.soft_predict_bandwidth = 1e-9;
        EXPECT_EQ(predict_ensemble(view, in), hard);
    }
}

TEST(PredictRows, SoftAndPrunedUseTheirEvaluators) {
    ForestModel f(10, false, 5);
    PredictInput in = f.rows();
    std::vector<double> scales = soft_leaf_feature_scales(f.data.binned.bin_edges, f.data.n_features);
    f.view.soft_predict_bandwidth = 0.3;
    std::vector<double> soft = predict_ensemble(f.view, in);
    std::vector<double> pruned = predict_ensemble_pruned(f.view, in, 2.0);
    for (uint64_t r = 0; r < f.data.n_rows; ++r) {
        std::span<const double> row(&f.data.x[r * f.data.n_features], f.data.n_features);
        double ts = 0.5, tp = 0.5;
        for (const DecisionTree& t : f.trees) {
            ts = ts + tree_value_soft(t, f.data.binned, row, scales, 0.3) * (1.0 * 0.1);
            tp = tp + tree_value_shrunk(t, 0, f.data.binned, row, 0, 2.0) * 0.1;
        }
        ASSERT_EQ(soft[r], ts);
        ASSERT_EQ(pruned[r], tp);
    }
}

// The pruned call packs threshold-only trees with each leaf's shrunk value
// folded once; it must give, bit for bit, the shrunk walk of every tree on
// every row: numeric and categorical forests (unknown categories blend),
// a chain deeper than the 2^20 cap, hessian sums shorter than the tree, a
// split on a derived column, single output and multiclass (averaging too).
TEST(PredictRows, PrunedEqualsTheShrunkWalk) {
    struct Case {
        const char* name;
        bool cats;
        uint64_t classes;
        bool averaging;
        double tau;
    };
    const Case cases[] = {
        {"numeric", false, 0, false, 2.0},       {"numeric tiny tau", false, 0, false, 1e-9},
        {"categorical", true, 0, false, 0.7},    {"multiclass", true, 3, false, 3.0},
        {"multiclass averaging", false, 2, true, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForestModel f(12, c.cats, 31);
        // Unknown categories (odd values lie 1 away from every level).
        for (uint64_t r = 0; r < f.data.n_rows; r += 5) f.data.x[r * f.data.n_features + 6] = 3.0;
        // A chain of 26 levels: the depth scale stops growing at 2^20.
        TreeMaker chain;
        uint32_t n = 0;
        for (int k = 0; k < 26; ++k) {
            auto [cl, cr] = chain.split(n, uint32_t(k % 5), uint16_t(k % 14), k % 3 == 0, 0.1 * k);
            chain.t.values[cr] = double(k) - 9.0;
            chain.t.node_h_sum[n] = 1e5 * double(k + 1);
            n = cl;
        }
        chain.t.values[n] = 4.0;
        f.trees.push_back(chain.t);
        // Hessian sums for the root only: the other nodes count 0.
        TreeMaker short_h;
        auto [sl, sr] = short_h.split(0, 2, 6, false, 1.5);
        short_h.split(sr, 3, 4, true, -2.0);
        short_h.t.values[sl] = 3.0;
        short_h.t.node_h_sum = {5.0};
        f.trees.push_back(short_h.t);
        // A split on a derived column (x0 - x1) the model appends.
        BinnedData derived = f.data.binned;
        derived.virtual_first_id = derived.n_features;
        derived.virtual_defs.push_back(vf::Diff{0, 1});
        derived.bin_edges.push_back({-1.0, 0.0, 1.0});
        derived.is_categorical.push_back(false);
        derived.n_features += 1;
        TreeMaker on_derived;
        auto [dl, dr] = on_derived.split(0, uint32_t(derived.virtual_first_id), 1, true, 0.5);
        on_derived.t.values[dl] = -1.0;
        on_derived.t.values[dr] = 2.0;
        on_derived.t.node_h_sum[0] = 3.0;
        f.trees.push_back(on_derived.t);
        f.view.trees = f.trees;
        f.view.binned = &derived;
        std::vector<double> class_base{0.5, -0.25, 1.0};
        if (c.classes > 0) {
            f.view.task = "multiclass";
            f.view.n_classes = c.classes;
            f.view.multiclass_trees_per_class = c.averaging ? 3 : 1;
            f.view.multiclass_tree_lr_scale = 0.75;
            f.view.prob_avg = c.averaging;
            f.view.class_base_scores = std::span<const double>(class_base).first(c.classes);
        }
        std::vector<double> weights(f.trees.size(), 3.0);  // pruned applies none
        f.view.tree_weights = weights;
        const PredictInput in = f.rows();
        const PredictPlan plan = prepare_predict(f.view, in, PredictMethod::Pruned, f.trees.size(), c.tau);
        ASSERT_EQ(plan.eval[f.trees.size() - 3], TreeEval::RawPacked);
        if (c.cats) {
            ASSERT_NE(std::count(plan.eval.begin(), plan.eval.end(), TreeEval::ShrunkLeaves), 0);
        }
        const std::vector<double> got = predict_ensemble_pruned(f.view, in, c.tau);
        const uint64_t k = c.classes > 0 ? c.classes : 1, per_class = c.averaging ? 3 : 1;
        ASSERT_EQ(got.size(), in.n_rows * k);
        for (uint64_t r = 0; r < in.n_rows; ++r) {
            std::span<const double> row(&f.data.x[r * f.data.n_features], f.data.n_features);
            std::vector<double> want(k, 0.0);
            if (c.classes == 0) want[0] = f.view.base_score;
            else if (!c.averaging) std::copy_n(class_base.begin(), k, want.begin());
            const double rate = c.classes > 0 ? 0.1 * 0.75 : 0.1;
            for (uint64_t i = 0; i < f.trees.size(); ++i) {
                const double v = tree_value_shrunk(f.trees[i], 0, derived, row, 0, c.tau);
                double& m = want[(i / per_class) % k];
                m = c.averaging ? m + v : m + v * rate;
            }
            if (c.averaging) {
                double sum = 0.0;
                for (double& m : want) sum += (m *= 1.0 / double(per_class));
                for (double& m : want)
                    m = std::isfinite(sum) && sum > 0.0 ? std::log(std::max(m / sum, 1e-15)) : -std::log(double(k));
            }
            for (uint64_t j = 0; j < k; ++j)
                ASSERT_EQ(std::bit_cast<uint64_t>(got[r * k + j]), std::bit_cast<uint64_t>(want[j]))
                    << "row " << r << " output " << j;
        }
        std::vector<double> one;
        {
            platform::PoolScope pool(1);
            one = predict_ensemble_pruned(f.view, in, c.tau);
        }
        EXPECT_EQ(one, got);
    }
}

// The shrunk value of a leaf depends on its path only: the packed value is
// the walk's result for any row reaching it, and a node with two parents
// (a path-dependent value) is refused.
TEST(PredictRows, ShrunkLeafValuesFoldTheirPath) {
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 0, true, 2.0);
    auto [rl, rr] = m.split(r, 0, 1, true, -1.0);
    m.t.values[l] = 4.0;
    m.t.values[rl] = 8.0;
    m.t.values[rr] = 16.0;
    m.t.node_h_sum[0] = 3.0;
    m.t.node_h_sum[r] = 2.0;
    std::vector<double> out;
    ASSERT_TRUE(shrunk_leaf_values(m.t, 1.0, out));
    // Root weight 3 / (1 + 3); node r at depth 1: 2 / (2 + 2).
    EXPECT_DOUBLE_EQ(out[l], 0.75 * 4.0 + 0.25 * 2.0);
    EXPECT_DOUBLE_EQ(out[rr], 0.75 * (0.5 * 16.0 + 0.5 * -1.0) + 0.25 * 2.0);
    EXPECT_EQ(out[r], -1.0);
    m.t.right_children[r] = rl;  // both children of r are one node
    EXPECT_FALSE(shrunk_leaf_values(m.t, 1.0, out));
}

TEST(PredictRows, LeafIndicesAndThreadCountIndependence) {
    ForestModel f(25, true, 9);
    PredictInput in = f.rows();
    std::vector<uint32_t> ids = par_leaf_indices_rows(f.view, in);
    ASSERT_EQ(ids.size(), f.data.n_rows * f.trees.size());
    for (uint64_t r = 0; r < f.data.n_rows; ++r)
        for (uint64_t t = 0; t < f.trees.size(); ++t)
            ASSERT_EQ(ids[r * f.trees.size() + t],
                      leaf_index_raw(f.trees[t], f.data.binned,
                                     std::span<const double>(&f.data.x[r * f.data.n_features], f.data.n_features)));
    std::vector<double> one, many;
    {
        platform::PoolScope pool(1);
        one = predict_ensemble(f.view, in);
    }
    {
        platform::PoolScope pool(8);
        many = predict_ensemble(f.view, in);
    }
    EXPECT_EQ(one, many);
}

TEST(PredictRows, RefusesMalformedInput) {
    ForestModel f(2, false, 4);
    PredictInput in = f.rows();
    f.trees[1].left_children[0] = 0;
    f.view.trees = f.trees;
    EXPECT_THROW(predict_ensemble(f.view, in), std::logic_error);
    f.trees[1].left_children[0] = 1;
    f.trees[1].values.pop_back();
    f.view.trees = f.trees;
    EXPECT_THROW(predict_ensemble(f.view, in), std::logic_error);
    // A derived column that reads past the rows.
    ForestModel g(2, false, 4);
    BinnedData wider = g.data.binned;
    wider.virtual_first_id = wider.n_features;
    wider.virtual_defs.push_back(vf::Diff{0, 99});
    g.view.binned = &wider;
    EXPECT_THROW(predict_ensemble(g.view, g.rows()), std::invalid_argument);
    g.view.binned = nullptr;
    EXPECT_THROW(predict_ensemble(g.view, g.rows()), std::logic_error);
}

}  // namespace
}  // namespace korvane
