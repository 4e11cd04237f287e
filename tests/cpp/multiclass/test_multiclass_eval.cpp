/*
 * Pins down the multiclass evaluation step: the log loss of a margin matrix, the progress lines on
 * stderr, the early stopping decision and the final cut of the model. The stopping tests feed one
 * loss per round into a MulticlassStopping, whose record call prints, updates best_rounds and
 * returns true once training should stop. The cut test then sets best_rounds by hand, so it checks
 * the trimming apart from the recording.
 */
#include "multiclass/multiclass_eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using korvane::MulticlassStopping;
using korvane::StopSettings;

TEST(MulticlassEval, LogLoss) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // K = 2, margins (0, 0), label 1: ln 2.
    EXPECT_DOUBLE_EQ(korvane::multiclass_log_loss(std::vector<double>{0, 0}, std::vector<double>{1}, 1, 2),
                     std::log(2.0));
    EXPECT_EQ(korvane::multiclass_round_line(1, std::log(2.0), std::log(2.0), 2),
              "[1]\tvalid-logloss=0.693147\tbest=0.693147\tbest_trees=2");
    // A label at or past K adds 0; the mean still divides by every row.
    const std::vector<double> x = {0, 0, 5, -1};
    EXPECT_DOUBLE_EQ(korvane::multiclass_log_loss(x, std::vector<double>{1, 2}, 2, 2), std::log(2.0) / 2);
    // 1e300 is beyond the range of uint64_t, yet it must give the same result as the label 2
    // above.
    EXPECT_DOUBLE_EQ(korvane::multiclass_log_loss(x, std::vector<double>{1, 1e300}, 2, 2), std::log(2.0) / 2);
    // The row maximum ignores NaN; a NaN margin makes the row's term NaN.
    EXPECT_TRUE(std::isnan(korvane::multiclass_log_loss(std::vector<double>{nan, 0}, std::vector<double>{1}, 1, 2)));
    // With no rows there is no mean to take, so the expected loss is NaN, not 0.
    EXPECT_TRUE(std::isnan(korvane::multiclass_log_loss(std::vector<double>{}, std::vector<double>{}, 0, 3)));
    // Large margins do not overflow.
    EXPECT_NEAR(korvane::multiclass_log_loss(std::vector<double>{1000, 0}, std::vector<double>{0}, 1, 2), 0.0, 1e-300);
}

TEST(MulticlassEval, StopTestAndLines) {
    // verbose 10, early stopping after 3 rounds without improvement: the
    // losses improve in rounds 1-4, then not; the stop comes at round 7.
    const double losses[] = {1.0, 0.9, 0.8, 0.7, 0.7, 0.75, 0.71, 0.5};
    // In order: rounds without improvement allowed, the printing period, and trees grown per
    // round.
    StopSettings s{3, 10, 6};
    MulticlassStopping st;
    testing::internal::CaptureStderr();
    uint64_t stopped_at = 0;
    // Rounds go in counted from 0 but are printed from 1. The stop at r = 6 means the last loss,
    // 0.5, is never recorded, although it would be a new best.
    for (uint64_t r = 0; r < 8; ++r)
        if (st.record(s, losses[r], r)) {
            stopped_at = r + 1;
            break;
        }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopped_at, 7u);
    EXPECT_EQ(st.best_rounds, 4u);  // an equal loss is no improvement
    // The stopping round prints its line although 7 is no multiple of 10. best_trees counts trees,
    // not rounds: 4 best rounds x 6 trees = 24.
    EXPECT_EQ(err,
              "[1]\tvalid-logloss=1.000000\tbest=1.000000\tbest_trees=6\n"
              "[7]\tvalid-logloss=0.710000\tbest=0.700000\tbest_trees=24\n"
              "early stopping at round 7, best_trees=24\n");
}

TEST(MulticlassEval, NaNLossesNeverImproveAndPrintTheLargestFiniteBest) {
    StopSettings s{2, 1, 3};
    MulticlassStopping st;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(st.record(s, std::nan(""), 0));
    // No round has improved yet, so the count runs from the start: two NaN rounds reach the limit
    // of 2.
    EXPECT_TRUE(st.record(s, std::nan(""), 1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.best_rounds, 0u);
    const std::string best = "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000\tbest_trees=0\n";
    // rfind from position 0 makes this a prefix check.
    EXPECT_EQ(err.rfind("[1]\tvalid-logloss=NaN\tbest=" + best, 0), 0u) << err;
    EXPECT_NE(err.find("early stopping at round 2, best_trees=0\n"), std::string::npos);
}

TEST(MulticlassEval, CutToTheBestRound) {
    struct Case {
        const char* name;
        bool has_eval;
        uint64_t early_stopping_rounds;
        bool keep_all;
        uint64_t best_rounds;
        std::size_t trees_after;
        // Expected m.best_round, which is a number of trees: 5 rounds x 6 trees = 30. It is set
        // even where nothing is cut, but stays 0 without an evaluation set.
        uint64_t best_round;
    };
    // best_rounds 5, K = 3, two trees per class: 30 trees of the 42 grown.
    const Case cases[] = {
        {"cut", true, 2, false, 5, 30, 30},
        {"keep_all_trees", true, 2, true, 5, 42, 30},
        {"no early stopping", true, 0, false, 5, 42, 30},
        {"no round improved", true, 2, false, 0, 42, 0},
        {"no evaluation set", false, 2, false, 5, 42, 0},
    };
    for (const Case& c : cases) {
        korvane::KorvaneModel m;
        m.trees.resize(42);
        m.tree_in_sample.resize(42);
        m.dart_tree_weights.assign(42, 1.0);
        m.early_stopping_rounds = c.early_stopping_rounds;
        m.keep_all_trees = c.keep_all;
        MulticlassStopping st;
        st.best_rounds = c.best_rounds;
        korvane::cut_to_best_round(m, c.has_eval, st, StopSettings{c.early_stopping_rounds, 0, 6});
        EXPECT_EQ(m.trees.size(), c.trees_after) << c.name;
        EXPECT_EQ(m.tree_in_sample.size(), c.trees_after) << c.name;
        // The weights keep all 42 entries even when the trees are cut to 30, so the two lengths
        // may differ afterwards.
        EXPECT_EQ(m.dart_tree_weights.size(), 42u) << c.name;
        EXPECT_EQ(m.best_round, c.best_round) << c.name;
    }
}
