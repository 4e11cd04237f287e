/*
 * Tests the fit from raw rows to a trained model, both through run_fit_pipeline and through the
 * phases it is made of. bin_training_rows produces the training bins, feature phases append
 * derived columns after the raw ones, and build_eval_set has to lay out evaluation rows in the
 * same column order with the training edges. Bins are stored column by column, so column c of n
 * rows starts at c * n. The checks also cover state left from an earlier fit and settings refused
 * before any work is done.
 */
#include "fit/fit_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "boost/training_checks.hpp"
#include "data/bin_rows.hpp"
#include "data/binning.hpp"
#include "data/bin_rule.hpp"
#include "features/auto_interactions.hpp"
#include "features/cfe_followup.hpp"
#include "features/fold_evidence.hpp"
#include "features/interaction_values.hpp"

namespace korvane {
namespace {

struct Rows {
    std::vector<double> x, y;
    uint64_t n, f;
};

// Fills a row-major table with normal draws and builds the target from columns 0 and 1, so f must
// be at least 2. The standard does not fix how normal_distribution draws, so numbers can differ
// between libraries; the tests compare against recomputed results, not literals.
Rows make_rows(uint64_t n, uint64_t f, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    Rows r{std::vector<double>(n * f), std::vector<double>(n), n, f};
    for (double& v : r.x) v = nd(rng);
    for (uint64_t i = 0; i < n; ++i) r.y[i] = 2.0 * r.x[i * f] - r.x[i * f + 1] + 0.1 * nd(rng);
    return r;
}

KorvaneModel small_model() {
    KorvaneModel m;
    m.num_bins = 16;
    m.max_depth = 3;
    return m;
}

TEST(FitPipeline, TrainingBinsCarryTheModelsSplitSettings) {
    Rows r = make_rows(400, 3, 1);
    KorvaneModel m = small_model();
    // Each setting gets a different value, so one copied into the wrong field would be noticed.
    m.split_pessimism = 0.5;
    m.cat_prototype_bins = 3;
    m.cat_audit_strength = 0.25;
    m.split_contrast_penalty = 0.125;
    m.signal_gate = 2.0;
    BinnedData d = bin_training_rows(m, r.x, r.n, r.f, r.y);
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.split_pessimism, 0.5);
    EXPECT_EQ(d.cat_prototype_bins, 3u);
    EXPECT_EQ(d.cat_audit_strength, 0.25);
    EXPECT_EQ(d.split_contrast_penalty, 0.125);
    EXPECT_EQ(d.signal_gate, 2.0);
    // Without supervised bins these are exactly the plain training bins.
    BinnedData plain = binned_data_new(r.x, r.n, r.f, base_bin_count(16, r.n), {}, 0);
    EXPECT_EQ(d.bin_indices, plain.bin_indices);
    EXPECT_EQ(d.bin_edges, plain.bin_edges);
}

TEST(FitPipeline, SupervisedBinsAreOverBinnedThenMergedBack) {
    Rows r = make_rows(4000, 2, 2);
    KorvaneModel m = small_model();
    m.num_bins = 64;
    m.supervised_bins = true;
    BinnedData d = bin_training_rows(m, r.x, r.n, r.f, r.y);
    // The merge has to bring each column back to at most num_bins edges, although binning started
    // with more.
    for (uint64_t f = 0; f < 2; ++f) EXPECT_LE(d.bin_edges[f].size(), 64u) << f;
    // The merged edges are a subset of the over-binned ones.
    BinnedData over = binned_data_new(r.x, r.n, r.f, supervised_bin_count(64, r.n), {}, 0);
    EXPECT_GT(over.bin_edges[0].size(), 64u);
    // Merging only drops edges and does not move them, so searching for exactly equal doubles
    // works.
    for (double e : d.bin_edges[0])
        EXPECT_TRUE(std::find(over.bin_edges[0].begin(), over.bin_edges[0].end(), e) !=
                    over.bin_edges[0].end());
    // num_bins below 4: over-binned and never merged.
    m.num_bins = 3;
    BinnedData small = bin_training_rows(m, r.x, r.n, r.f, r.y);
    BinnedData unmerged = binned_data_new(r.x, r.n, r.f, supervised_bin_count(3, r.n), {}, 0);
    EXPECT_EQ(small.bin_edges, unmerged.bin_edges);
}

TEST(FitPipeline, EvaluationRowsUseTheTrainingEdgesAndKeepRawRowsOnlyWhenNeeded) {
    Rows r = make_rows(300, 3, 3), e = make_rows(40, 3, 4);
    KorvaneModel m = small_model();
    BinnedData d = bin_training_rows(m, r.x, r.n, r.f, r.y);
    // The last argument says whether the fit has an initial score, which the table below uses to
    // decide if the raw rows are still needed.
    EvalSet set = build_eval_set(m, d, 3, {}, FitEvalRows{e.x, e.y, e.n}, false);
    EXPECT_EQ(set.n_rows, 40u);
    EXPECT_EQ(set.y, e.y);
    EXPECT_EQ(set.bins, bin_rows_feature_major(e.x, e.n, 3, d.bin_edges, d.is_categorical));
    EXPECT_TRUE(set.raw_x.empty());
    EXPECT_TRUE(set.lookup_bins.empty());
    // The checks after the rounds read the raw rows too.
    struct Keep {
        const char* task;
        bool vertical_init, init_score, kept;
        bool leaf_linear = false, corrective = false;
        double soft_bandwidth = 0.0;
    };
    // A vertical prior needs the raw rows only for regression and binary, and only without an
    // initial score. Linear leaves, the corrective refit and a nonzero soft bandwidth, even -1.0,
    // keep them on their own.
    for (Keep k : {Keep{"regression", true, false, true}, Keep{"binary", true, false, true},
                   Keep{"regression", true, true, false}, Keep{"poisson", true, false, false},
                   Keep{"regression", false, true, true, true}, Keep{"binary", false, false, true, false, true},
                   Keep{"binary", false, false, true, false, false, -1.0},
                   Keep{"regression", false, false, true, false, false, 0.5}}) {
        m.task = k.task;
        m.vertical_init = k.vertical_init;
        m.leaf_linear = k.leaf_linear;
        m.corrective_block_refit = k.corrective;
        m.soft_leaf_bandwidth = k.soft_bandwidth;
        EvalSet s = build_eval_set(m, d, 3, {}, FitEvalRows{e.x, e.y, e.n}, k.init_score);
        EXPECT_EQ(s.raw_x.empty(), !k.kept) << k.task << " " << k.init_score;
        if (k.kept) {
            EXPECT_EQ(s.raw_x, e.x);
        }
    }
}

TEST(FitPipeline, EvaluationInteractionColumnsFollowTheRawOnesWithStoredEdges) {
    Rows r = make_rows(300, 3, 5), e = make_rows(20, 3, 6);
    KorvaneModel m = small_model();
    BinnedData d = bin_training_rows(m, r.x, r.n, r.f, r.y);
    m.numeric_interaction_pairs = {{0, 2}};
    // Edges are set by hand: build_eval_set must take those of the derived columns from the model,
    // since d holds only the three raw columns.
    m.numeric_interaction_edges = {{-1.0, 0.0, 1.0, 50.0}};
    m.categorical_interaction_pairs = {{1, 2}};
    m.categorical_interaction_edges = {{0.0, 44.0, 99.0}};
    EvalSet s = build_eval_set(m, d, 3, {}, FitEvalRows{e.x, e.y, e.n}, false);
    // Three raw columns, one product and one hash, each 20 entries long, give 100 bins.
    ASSERT_EQ(s.bins.size(), 5u * e.n);
    std::vector<double> product(e.n), hash(e.n);
    for (uint64_t i = 0; i < e.n; ++i) {
        product[i] = interaction_product(e.x[i * 3], e.x[i * 3 + 2]);
        hash[i] = interaction_hash(e.x[i * 3 + 1], e.x[i * 3 + 2]);
    }
    // The expected bins are put together in the required order: raw columns first, then the
    // product, then the hash.
    std::vector<uint16_t> expected = bin_rows_feature_major(e.x, e.n, 3, d.bin_edges, d.is_categorical);
    append_binned_columns(expected, e.n, {product}, m.numeric_interaction_edges);
    // A hash level training never saw is missing, as prediction bins it.
    for (double h : hash) expected.push_back(category_bin(h, m.categorical_interaction_edges[0]));
    EXPECT_EQ(s.bins, expected);
    // Makes sure the random rows include a hash other than 0, 44 or 99; without one, the rule for
    // unseen levels would go untested.
    bool unseen = false;
    for (uint64_t i = 0; i < e.n; ++i) unseen = unseen || s.bins[4 * e.n + i] == MISSING_BIN;
    EXPECT_TRUE(unseen);
}

TEST(FitPipeline, TrainsAndLeavesTheBinsInTheModel) {
    Rows r = make_rows(500, 3, 7), e = make_rows(100, 3, 8);
    KorvaneModel m = small_model();
    // State an earlier fit could have left; every phase starts afresh.
    m.categorical_interaction_pairs = {{0, 1}};
    m.cfe_resid_tables.resize(2);
    m.cfe_resid_prior = 3.0;
    m.feature_usage_ema = {1.0};
    m.vertical_prior.mean = 4.0;
    FitInputs in;
    in.x = r.x;
    in.n_rows = r.n;
    in.n_features = r.f;
    in.y = r.y;
    in.n_rounds = 5;
    in.eval = FitEvalRows{e.x, e.y, e.n};
    run_fit_pipeline(m, std::move(in));
    EXPECT_EQ(m.trees.size(), 5u);
    // One loss per round, since evaluation rows were supplied.
    EXPECT_EQ(m.val_losses.size(), 5u);
    EXPECT_TRUE(m.binned.has_value());
    EXPECT_EQ(m.n_features, m.binned->n_features);
    EXPECT_EQ(m.n_features, 3u);
    // None of the features behind the leftovers is switched on for this fit, so whatever remained
    // would be stale and could widen or shift later predictions.
    EXPECT_TRUE(m.categorical_interaction_pairs.empty());
    EXPECT_TRUE(m.cfe_resid_tables.empty());
    EXPECT_EQ(m.cfe_resid_prior, 0.0);
    EXPECT_TRUE(m.feature_usage_ema.empty());
    EXPECT_EQ(m.vertical_prior.mean, 0.0);
    double mean = 0.0;
    for (double v : r.y) mean += v;
    // Compared with a tolerance of a few units in the last place, so the base score may be summed
    // in a different order.
    EXPECT_DOUBLE_EQ(m.base_score, mean / double(r.n));
}

TEST(FitPipeline, RefusedSettingsLeaveTheModelUntouched) {
    Rows r = make_rows(100, 2, 9);
    // Replaces the continuous targets with valid labels 0, 1 and 2, so the labels cannot be the
    // reason for the refusal.
    for (uint64_t i = 0; i < r.n; ++i) r.y[i] = double(i % 3);
    // Averaged class probabilities of several per-class trees per round
    // are refused before anything is binned.
    KorvaneModel m = small_model();
    m.task = "multiclass";
    m.prob_avg = true;
    m.n_trees_per_round = 2;
    FitInputs in;
    in.x = r.x;
    in.n_rows = r.n;
    in.n_features = r.f;
    in.y = r.y;
    in.n_rounds = 2;
    EXPECT_THROW(run_fit_pipeline(m, std::move(in)), RefusedSetting);
    // No trees and no bins: the settings are checked before the model receives anything.
    EXPECT_TRUE(m.trees.empty());
    EXPECT_FALSE(m.binned.has_value());
}

// Rows with a categorical column 2 of `levels` levels that moves the target.
Rows categorical_rows(uint64_t n, uint64_t levels) {
    Rows r = make_rows(n, 3, 11);
    for (uint64_t i = 0; i < n; ++i) {
        // 7 shares no factor with 10 or 80, so the levels are spread evenly: 200 rows give each of
        // 10 levels 20 rows, and 400 rows give each of 80 levels 5.
        r.x[i * 3 + 2] = double((i * 7) % levels);
        // Even levels add 1 and odd ones subtract 1. Row 3 with 10 levels has level 21 % 10 = 1
        // and moves down.
        r.y[i] += (i * 7) % levels % 2 == 0 ? 1.0 : -1.0;
    }
    return r;
}

// Leaves the evaluation rows unset; tests that need them add them afterwards.
FitInputs inputs_of(const Rows& r, uint64_t rounds) {
    FitInputs in;
    in.x = r.x;
    in.n_rows = r.n;
    in.n_features = r.f;
    in.y = r.y;
    in.n_rounds = rounds;
    return in;
}

TEST(FitPipeline, FoldEvidenceColumnsFollowTheRawOnesInTrainingAndEvaluation) {
    const Rows r = categorical_rows(200, 10), ev = categorical_rows(30, 10);
    KorvaneModel m = small_model();
    m.cat_fold_evidence = true;
    m.cat_features = {false, false, true};
    FitInputs in = inputs_of(r, 3);
    in.eval = FitEvalRows{ev.x, ev.y, ev.n};
    run_fit_pipeline(m, std::move(in));
    ASSERT_TRUE(m.binned.has_value());
    // Column 2 is the only categorical one, so the only tuple is the column by itself.
    EXPECT_EQ(m.cfe_tuples, (U64ListList{{2}}));
    EXPECT_EQ(m.binned->n_features, 3u + cfe_column_count(m));
    // The derived columns are counted among the raw features of the bins as well, so code reading
    // n_raw_features sees more than the 3 input columns.
    EXPECT_EQ(m.binned->n_raw_features, 3u + cfe_column_count(m));
    EXPECT_EQ(m.val_losses.size(), 3u);
}

TEST(FitPipeline, DemotionAndResidualColumnsFollowFoldEvidenceInTrainingAndEvaluation) {
    // Column 2 has 80 levels: above cfe_demote_min_card, so demoted.
    const Rows r = categorical_rows(400, 80);
    Rows ev = categorical_rows(30, 80);
    ev.x[0 * 3 + 2] = 1000.0;  // a level training never saw
    ev.x[1 * 3 + 2] = NAN;
    KorvaneModel m = small_model();
    m.cat_fold_evidence = true;
    m.cat_features = {false, false, true};
    m.cfe_residual_rounds = 2;
    FitInputs in = inputs_of(r, 3);
    in.eval = FitEvalRows{ev.x, ev.y, ev.n};
    run_fit_pipeline(m, std::move(in));
    ASSERT_TRUE(m.binned.has_value());
    const BinnedData& d = *m.binned;
    // A demoted column keeps its position but has only one edge: it can tell present from missing
    // and no longer one level from another.
    EXPECT_EQ(d.bin_edges[2], (std::vector<double>{0.0}));
    EXPECT_TRUE(d.cat_demoted[2]);
    const uint64_t t = m.cfe_tuples.size();
    ASSERT_GT(t, 0u);
    EXPECT_EQ(m.cfe_resid_tables.size(), t);
    // The columns add up as 3 input columns, the fold evidence, one residual column per tuple and
    // one more. A new phase that appends columns has to be added to this sum.
    EXPECT_EQ(d.n_raw_features, 3u + cfe_column_count(m) + t + 1);
    EXPECT_EQ(d.n_features, d.n_raw_features);
    EXPECT_EQ(m.val_losses.size(), 3u);

    // The evaluation rows, rebuilt the same way: the demoted column is
    // present or missing, the derived columns take the training edges.
    const std::vector<double> all_first(ev.x.begin(), ev.x.end());
    EvalSet again = build_eval_set(m, d, 3, DerivedEdges{}, FitEvalRows{all_first, ev.y, ev.n}, false);
    // Column 2 starts at 2 * ev.n. Row 0 has the unseen level 1000 and still counts as present,
    // because after demotion only NaN is missing.
    EXPECT_EQ(again.bins[2 * ev.n + 0], 0u);
    EXPECT_EQ(again.bins[2 * ev.n + 1], MISSING_BIN);
    for (uint64_t i = 2; i < ev.n; ++i) EXPECT_EQ(again.bins[2 * ev.n + i], 0u) << i;
}

TEST(FitPipeline, MulticlassReachesTheInteractionAndDemotionPhases) {
    // Two categorical columns whose pair sets the class; the rounds are
    // not run here, the phases are.
    const uint64_t n = 600;
    std::vector<double> x(n * 3), y(n);
    std::mt19937_64 rng(5);
    for (uint64_t i = 0; i < n; ++i) {
        x[i * 3] = double(rng() % 70);
        x[i * 3 + 1] = double(rng() % 3);
        x[i * 3 + 2] = double(rng() % 100) / 100.0;
        // With one column known, the other still decides the class: 4 in column 0 gives class 1, 2
        // or 0 as column 1 is 0, 1 or 2. Hence the signal lies in the pair.
        y[i] = double((uint64_t(x[i * 3]) + uint64_t(x[i * 3 + 1])) % 3);
    }
    KorvaneModel m = small_model();
    m.task = "multiclass";
    m.cat_features = {true, true, false};
    m.auto_cat_interactions = true;
    m.cat_fold_evidence = true;
    m.cfe_residual_rounds = 2;  // never runs for "multiclass"
    // The phases are called by hand one after another: demotion rewrites the edges in d, so it
    // needs the bins to exist already.
    BinnedData d = bin_training_rows(m, x, n, 3, y);
    add_auto_interaction_features(m, d, x, y, n, 3, 10);
    EXPECT_EQ(m.categorical_interaction_pairs, (U64PairList{{0, 1}}));
    ASSERT_FALSE(fit_cfe(m, x, y, n, 3).empty());
    demote_raw_categorical_columns(m, d, 3);
    EXPECT_EQ(d.bin_edges[0], (std::vector<double>{0.0}));  // 70 levels: demoted
    // Three levels are too few for demotion, so column 1 keeps one edge for each level.
    EXPECT_EQ(d.bin_edges[1].size(), 3u);
    // The residual phase must return no columns and leave no tables for this task, even though two
    // rounds are requested.
    EXPECT_TRUE(fit_cfe_residual(m, d, x, y, n, 3).empty());
    EXPECT_TRUE(m.cfe_resid_tables.empty());
}

}  // namespace
}  // namespace korvane
