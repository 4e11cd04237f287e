/*
 * Trains small models on synthetic data and checks what the boosting loop leaves behind: tree
 * counts, validation losses, log lines, restored settings and refusals. Most tests generate a
 * problem, bin it, optionally bin an evaluation set with the same edges, and train through one
 * shared helper. Fixed seeds make the data repeatable within a given standard library. Tests that
 * need a thread pool size or a stop callback install it through a scope object, which must stay
 * alive while the fit runs.
 */
#include "boost/boosting_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/training_checks.hpp"
#include "data/bin_rows.hpp"
#include "data/binning.hpp"
#include "fit/train_entry.hpp"
#include "platform/parallel.hpp"
#include "platform/stderr_log.hpp"
#include "platform/stop.hpp"

using korvane::BinnedData;
using korvane::EvalSet;
using korvane::KorvaneModel;

namespace {

// x is row-major, with feature f of row i at i * n_features + f, unlike the feature-major bin
// matrices made from it.
struct Problem {
    std::vector<double> x, y;
    uint64_t n_rows = 0, n_features = 0;
};

// y depends on the first two of n_features normal columns.
Problem make_problem(uint64_t n, uint64_t n_features, uint64_t seed, double noise = 0.3) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    Problem p{std::vector<double>(n * n_features), std::vector<double>(n), n, n_features};
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t f = 0; f < n_features; ++f) p.x[i * n_features + f] = nd(rng);
        // The noise is drawn even when its factor is 0, so a seed gives the same features at every
        // noise level.
        p.y[i] = 1.5 * p.x[i * n_features] - p.x[i * n_features + 1] + noise * nd(rng);
    }
    return p;
}

BinnedData bin(const Problem& p, uint64_t bins = 16) {
    return korvane::binned_data_new(p.x, p.n_rows, p.n_features, bins, {}, 0);
}

EvalSet eval_set(const Problem& p, const BinnedData& train) {
    // Reusing the training edges makes a bin number mean the same interval in both sets; edges
    // computed from the evaluation rows would send them down wrong branches.
    EvalSet e;
    e.bins = korvane::bin_rows_feature_major(p.x, p.n_rows, p.n_features, train.bin_edges,
                                             train.is_categorical);
    e.y = p.y;
    e.n_rows = p.n_rows;
    return e;
}

// Expects two vectors of equal length with at least one element.
double mse(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s / double(a.size());
}

// Shallow trees keep the sanitizer build quick.
KorvaneModel default_model() {
    KorvaneModel m;
    // Matches the default bin count of bin(), which fit() relies on when it bins the problem.
    m.num_bins = 16;
    m.max_depth = 3;
    return m;
}

// Bins the problem afresh on each call. The evaluation set is passed by pointer, so it must
// outlive the call.
void fit(KorvaneModel& m, const Problem& p, uint64_t rounds, const EvalSet* eval = nullptr) {
    korvane::fit_binned_in_pool(bin(p), m, korvane::TrainingRows{p.y, std::nullopt, std::nullopt, eval}, p.x,
                                p.n_features, rounds);
}

}  // namespace

TEST(BoostingLoop, LinesAndSizes) {
    EXPECT_EQ(korvane::round_line(3, 0.25, 0.125, 2), "[3]\tvalid-loss=0.250000\tbest=0.125000\tbest_trees=2");
    std::string big = korvane::round_line(1, NAN, std::numeric_limits<double>::max(), 0);
    // The initial best loss in full: 309 integer digits and 6 decimals.
    std::string max_text = korvane::platform::format_fixed6(std::numeric_limits<double>::max());
    // 309 digits, the decimal point and 6 decimals make 316 characters.
    EXPECT_EQ(max_text.size(), 316u);
    EXPECT_EQ(max_text.substr(0, 8), "17976931");
    EXPECT_EQ(big, "[1]\tvalid-loss=NaN\tbest=" + max_text + "\tbest_trees=0");
    EXPECT_EQ(korvane::early_stopping_line(12, 7), "early stopping at round 12, best_trees=7");
    // A first argument of 0 leaves depth as the only limit, 2^6 = 64 leaves. From depth 64 the
    // power no longer fits in 64 bits, so the budget saturates; a nonzero first argument below it
    // wins.
    EXPECT_EQ(korvane::leaf_budget(0, 6), 64u);
    EXPECT_EQ(korvane::leaf_budget(0, 63), uint64_t(1) << 63);
    EXPECT_EQ(korvane::leaf_budget(0, 64), UINT64_MAX);
    EXPECT_EQ(korvane::leaf_budget(0, 1000), UINT64_MAX);
    EXPECT_EQ(korvane::leaf_budget(10, 1000), 10u);
    EXPECT_EQ(korvane::tree_reserve_hint(100), 100u);
    // The hint is capped, so an enormous round count does not turn into an enormous allocation up
    // front.
    EXPECT_LE(korvane::tree_reserve_hint(UINT64_MAX), uint64_t(1) << 16);
}

TEST(BoostingLoop, RegressionLossFallsAndRefitIsClean) {
    Problem p = make_problem(2000, 4, 5);
    std::vector<double> losses;
    for (uint64_t rounds : {0, 3, 12}) {
        KorvaneModel m = default_model();
        BinnedData d = bin(p);
        EvalSet e = eval_set(p, d);
        fit(m, p, rounds, &e);
        ASSERT_EQ(m.trees.size(), rounds);
        ASSERT_EQ(m.val_losses.size(), rounds);
        EXPECT_EQ(m.dart_tree_weights, std::vector<double>(rounds, 1.0));
        ASSERT_TRUE(m.binned.has_value());
        EXPECT_EQ(m.n_features, 4u);
        // The evaluation rows are the training rows here, which is why a strict fall in every
        // round can be demanded.
        for (std::size_t r = 1; r < m.val_losses.size(); ++r) EXPECT_LT(m.val_losses[r], m.val_losses[r - 1]);
        // Zero rounds record no loss, so the error of the constant base score is used. It should
        // be near the variance of y, 2.25 + 1 + 0.09 = 3.34.
        losses.push_back(m.val_losses.empty() ? mse(p.y, std::vector<double>(p.n_rows, m.base_score))
                                              : m.val_losses.back());
        // best_round counts trees rather than indexing rounds, so it equals rounds when the last
        // round is the best.
        EXPECT_EQ(m.best_round, rounds);
    }
    EXPECT_GT(losses[0], losses[1]);
    EXPECT_GT(losses[1], losses[2]);
    EXPECT_LT(losses[2], 1.0);
}

TEST(BoostingLoop, OutOfSampleRoundsKeepFittingANoiseFreeTarget) {
    // With row sampling, ordered boosting grows each tree on the gradients at
    // a blend of the rows' out-of-sample predictions and their training
    // scores. Leaves fitted to those gradients drove the blend onto the
    // labels, so the training scores made up for the out-of-sample error,
    // amplified as the blend's weight neared 1 late in the fit: the training
    // loss rose again. The leaves fit the training scores' residual.
    Problem p = make_problem(600, 4, 11, 0.0);
    auto losses = [&](double rate) {
        KorvaneModel m = default_model();
        m.learning_rate = 0.1;
        m.ordered_boost = true;
        m.subsample_rate = rate;
        BinnedData d = bin(p);
        EvalSet e = eval_set(p, d);  // the training rows themselves
        fit(m, p, 300, &e);
        return m.val_losses;
    };
    // A rate of 1.0 samples no rows away and serves as the reference for the two sampled fits.
    const std::vector<double> alone = losses(1.0);
    ASSERT_EQ(alone.size(), 300u);
    for (double rate : {0.5, 0.7}) {
        const std::vector<double> l = losses(rate);
        ASSERT_EQ(l.size(), 300u);
        // Comparing rounds 100, 200 and 300 catches a loss that falls early and climbs again late,
        // without demanding a fall in every round.
        EXPECT_GT(l[99], l[199]) << rate;
        EXPECT_GT(l[199], l[299]) << rate;
        // The 16 bins set a floor both stay near.
        EXPECT_LT(l[299], 3.0 * alone[299]) << rate;
    }
}

TEST(BoostingLoop, EarlyStoppingCutsToTheBestRound) {
    // Noise of variance 9 against a signal of variance 3.25, together with the high learning rate
    // below, makes the fit overfit soon, so stopping comes long before 300 rounds.
    Problem train = make_problem(800, 4, 6, 3.0), valid = make_problem(800, 4, 7, 3.0);
    KorvaneModel m = default_model();
    m.learning_rate = 0.8;
    m.early_stopping_rounds = 3;
    BinnedData d = bin(train);
    EvalSet e = eval_set(valid, d);
    fit(m, train, 300, &e);
    // min_element returns the first of equal minima, so a later tie does not count as an
    // improvement.
    std::size_t best = std::min_element(m.val_losses.begin(), m.val_losses.end()) - m.val_losses.begin();
    // The losses keep the rounds without improvement while the trees are cut. If the best loss is
    // at index 4, there are 5 + 3 = 8 losses but only 5 trees and 5 weights.
    EXPECT_EQ(m.val_losses.size(), best + 1 + 3);
    EXPECT_EQ(m.best_round, best + 1);
    EXPECT_EQ(m.trees.size(), best + 1);
    EXPECT_EQ(m.dart_tree_weights.size(), best + 1);
}

TEST(BoostingLoop, NaNLossesNeverCutToZeroTrees) {
    Problem p = make_problem(200, 3, 8);
    KorvaneModel m = default_model();
    m.early_stopping_rounds = 2;
    m.verbose = 1;
    BinnedData d = bin(p);
    EvalSet e = eval_set(p, d);
    // Only the evaluation labels become NaN; training still uses the finite p.y, so real trees are
    // grown.
    for (double& v : e.y) v = NAN;
    testing::internal::CaptureStderr();
    fit(m, p, 10, &e);
    std::string err = testing::internal::GetCapturedStderr();
    // A NaN loss never improves on the best one, so a patience of 2 ends the fit after round 2.
    // With best_round still 0, cutting to it would leave an empty model, so both trees must stay.
    EXPECT_EQ(m.trees.size(), 2u);
    EXPECT_EQ(m.best_round, 0u);
    // The best loss is still the largest double, whose digits begin with 1797.
    EXPECT_NE(err.find("[2]\tvalid-loss=NaN\tbest=1797"), std::string::npos) << err;
    EXPECT_NE(err.find("early stopping at round 2, best_trees=0\n"), std::string::npos) << err;
}

TEST(BoostingLoop, ThreadCountDoesNotChangeTheModel) {
    Problem p = make_problem(5000, 5, 9);  // above the 4096-row parallel threshold
    std::vector<std::vector<double>> leaves;
    for (std::size_t threads : {1u, 8u}) {
        // The pool size holds until the end of this loop pass, so both tasks train with the same
        // number of threads.
        korvane::platform::PoolScope pool(threads);
        for (const char* task : {"regression", "binary"}) {
            KorvaneModel m = default_model();
            m.task = task;
            Problem q = p;
            if (std::string(task) == "binary")
                for (double& v : q.y) v = v > 0 ? 1.0 : 0.0;
            fit(m, q, 4);
            std::vector<double> all;
            for (const auto& t : m.trees) all.insert(all.end(), t.values.begin(), t.values.end());
            leaves.push_back(all);
        }
    }
    // Entries 0 and 1 are regression and binary on one thread, 2 and 3 the same on eight. The
    // comparison is exact: floating-point addition depends on order, so sums must be combined in
    // an order that does not vary with the thread count.
    EXPECT_EQ(leaves[0], leaves[2]);
    EXPECT_EQ(leaves[1], leaves[3]);
}

TEST(BoostingLoop, ZeroRowsAndShortInputsAreRefused) {
    Problem p = make_problem(50, 2, 10);
    KorvaneModel m = default_model();
    BinnedData d = bin(p);
    std::vector<double> short_y(10);
    // Ten labels against 50 binned rows must be refused before training reads past the end of the
    // labels.
    EXPECT_THROW(korvane::train_single_output(m, d, korvane::TrainingRows{short_y}, 2, 3, {}, 2), std::out_of_range);
    const std::vector<double> short_w(10, 1.0);
    EXPECT_THROW(korvane::train_single_output(m, d, korvane::TrainingRows{p.y, std::span<const double>(short_w)}, 2,
                                              3, {}, 2),
                 std::out_of_range);
    // Zero labels also disagree with the 50 rows, yet a different exception is expected, so
    // emptiness has to be reported ahead of the length mismatch.
    EXPECT_THROW(korvane::train_single_output(m, d, korvane::TrainingRows{std::span<const double>(p.y).first(0)}, 2,
                                              3, {}, 2),
                 std::invalid_argument);
}

TEST(BoostingLoop, SchedulesAreRestored) {
    Problem p = make_problem(300, 3, 11);
    for (double& v : p.y) v = v > 0 ? 1.0 : 0.0;
    KorvaneModel m = default_model();
    m.task = "binary";
    m.rank_mix_alpha = 0.5;
    m.rank_mix_start_frac = 0.5;
    m.binary_focus_gamma = 1.0;
    m.binary_focus_end_frac = 0.5;
    fit(m, p, 6);
    // The caller's settings must read the same after the fit, or a second fit of the same model
    // would start from altered values.
    EXPECT_EQ(m.rank_mix_alpha, 0.5);
    EXPECT_EQ(m.binary_focus_gamma, 1.0);
    EXPECT_EQ(m.trees.size(), 6u);
}

namespace {
struct StopAfter {
    int polls_left;
    int polls = 0;
};
// Answers false polls_left times and true from then on. Starting at 3, the counter goes 2, 1, 0,
// -1, so the fourth poll asks for the stop.
bool count_down(void* ctx) {
    auto* s = static_cast<StopAfter*>(ctx);
    ++s->polls;
    return --s->polls_left < 0;
}
}  // namespace

TEST(BoostingLoop, StopCheckIsPolledOncePerRoundAndUnwinds) {
    Problem p = make_problem(300, 3, 5);
    {
        // The inner block ends this scope before the second one is installed. The count is far
        // beyond 7 polls, so this fit is never stopped.
        StopAfter never{1 << 30};
        korvane::platform::StopScope scope(count_down, &never);
        KorvaneModel m = default_model();
        fit(m, p, 7);
        EXPECT_EQ(never.polls, 7);
        EXPECT_EQ(m.trees.size(), 7u);
    }
    StopAfter three{3};
    korvane::platform::StopScope scope(count_down, &three);
    KorvaneModel m = default_model();
    EXPECT_THROW(fit(m, p, 1000), korvane::platform::StopRequested);
    // Three polls let three rounds through and the fourth raises the exception; more polls would
    // mean the loop went on after being told to stop.
    EXPECT_EQ(three.polls, 4);
}

TEST(BoostingLoop, NonFiniteSettingsAndDivergedScoresAreRefused) {
    Problem p = make_problem(200, 3, 6);
    KorvaneModel nan_rate = default_model();
    nan_rate.learning_rate = NAN;
    EXPECT_THROW(fit(nan_rate, p, 3), korvane::RefusedSetting);
    KorvaneModel huge_rate = default_model();
    // This rate is finite, so a check for NaN or infinity lets it pass; the refusal has to come
    // from the scores it blows up.
    huge_rate.learning_rate = 1e308;
    // A try block is used instead of EXPECT_THROW because the message is checked too: it must name
    // the setting to lower and the value given.
    try {
        fit(huge_rate, p, 3);
        FAIL() << "a diverged fit was accepted";
    } catch (const korvane::RefusedSetting& e) {
        EXPECT_NE(std::string(e.what()).find("lower learning_rate (got 1e+308)"), std::string::npos) << e.what();
    }
}
