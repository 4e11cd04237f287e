/*
 * Pins eval_loss to hand-worked values by task and metric, one_minus_auc to a result that ignores
 * row order even with NaN scores, and the plain and tempered softmax to each other. Scores are
 * raw: a binary score of 0 means probability 0.5 and a poisson score of 0 means a mean of 1, while
 * regression and multiclass compare scores with targets directly.
 */
#include "boost/eval_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using korvane::eval_loss;
using korvane::EvalLossSettings;

namespace {

struct LossExample {
    std::string name;
    EvalLossSettings settings;
    std::vector<double> y, scores;
    double expected;
};

}  // namespace

TEST(EvalMetrics, WorkedExamples) {
    double ln2 = std::log(2.0);
    // For auc, 3 of the 4 positive-negative pairs are in order (0.35 loses to 0.4), so the loss is
    // 1 - 3/4. In the tie-group case one pair ties for 0.5 and the other wins for 1, giving 1 -
    // 1.5/2; chaining neighbours into one group would give 0.5.
    std::vector<LossExample> table = {
        {"auc", {"binary", "auc"}, {0, 0, 1, 1}, {0.1, 0.4, 0.35, 0.8}, 0.25},
        {"AUC in capitals", {"binary", "AUC"}, {0, 0, 1, 1}, {0.1, 0.4, 0.35, 0.8}, 0.25},
        {"roc_auc on rank", {"rank", "Roc_Auc"}, {0, 0, 1, 1}, {0.1, 0.4, 0.35, 0.8}, 0.25},
        {"all tied share rank 2.5", {"binary", "1-auc"}, {0, 1, 0, 1}, {0, 0, 0, 0}, 0.5},
        // Groups {0, 0.6e-12} and {1.2e-12}: each comparison is with the group's first score.
        {"tie groups anchor on first score", {"binary", "auc"}, {0, 1, 1}, {0, 0.6e-12, 1.2e-12}, 0.25},
        {"auc with one class falls back to log loss", {"binary", "auc"}, {0, 0}, {0, 0}, ln2},
        {"auto metric is log loss", {"binary", "auto"}, {1, 0}, {0, 0}, ln2},
        {"empty metric is log loss", {"binary", ""}, {1}, {0}, ln2},
        {"log loss clamps a confident miss", {"binary", "auto"}, {0}, {50}, -std::log(1.0 - (1.0 - 1e-15))},
        {"soft labels weigh both terms", {"binary", "auto"}, {0.5}, {0}, ln2},
        {"poisson zero target", {"poisson", "auto"}, {0, 1}, {0, 0}, 2.0 * (1.0 + 0.0) / 2.0},
        {"poisson deviance", {"poisson", ""}, {2}, {0}, 2.0 * (2.0 * std::log(2.0) - 1.0)},
        {"regression ignores auc", {"regression", "auc"}, {0, 1}, {1, 1}, 0.5},
        {"multiclass is mse", {"multiclass", "auc"}, {0, 2}, {1, 1}, 1.0},
    };
    for (const auto& ex : table)
        EXPECT_NEAR(eval_loss(ex.settings, ex.y, ex.scores, ex.y.size()), ex.expected, 1e-12) << ex.name;
    // The clamp keeps the loss finite: about 34.54.
    EXPECT_NEAR(eval_loss({"binary", "auto"}, std::vector<double>{0}, std::vector<double>{50}, 1), 34.54, 0.01);
}

TEST(EvalMetrics, NoRowsAndNaN) {
    std::vector<double> none;
    for (const char* task : {"binary", "poisson", "regression"})
        EXPECT_TRUE(std::isnan(eval_loss({task, "auto"}, none, none, 0))) << task;
    std::vector<double> y = {1.0}, s = {NAN};
    EXPECT_TRUE(std::isnan(eval_loss({"binary", "auto"}, y, s, 1)));
    // Asking for 2 rows of one-entry vectors must throw.
    EXPECT_THROW(eval_loss({"binary", "auto"}, y, s, 2), std::out_of_range);
}

TEST(EvalMetrics, AucWithNaNScoresIsDeterministic) {
    std::vector<double> y = {1, 0, 1, 0, 1}, s = {NAN, 0.2, 0.9, NAN, 0.1};
    double a = korvane::one_minus_auc(y, s, 5);
    // The same (label, score) pairs in another order, the two NaN rows swapped as well.
    std::vector<double> y2 = {0, 1, 1, 0, 1}, s2 = {NAN, NAN, 0.9, 0.2, 0.1};
    EXPECT_EQ(a, korvane::one_minus_auc(y2, s2, 5));
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, 1.0);
}

TEST(EvalMetrics, Softmax) {
    std::vector<double> in = {0.0, std::log(4.0), 1.0, 1.0, NAN, 2.0}, out(6), plain(6), near(6);
    // Temperature 2 halves the scores: row 0 becomes exp(0) = 1 and exp(ln 4 / 2) = 2, hence 1/3
    // and 2/3; untempered it is 1 and 4.
    korvane::softmax_rows_tempered(in, out, 3, 2, 2.0);
    EXPECT_NEAR(out[0], 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(out[1], 2.0 / 3.0, 1e-15);
    EXPECT_DOUBLE_EQ(out[2], 0.5);
    EXPECT_TRUE(std::isnan(out[4]));
    korvane::softmax_rows(in, plain, 3, 2);
    korvane::softmax_rows_tempered(in, near, 3, 2, 1.0 + 1e-10);
    // Stops before the third row because NaN never equals NaN.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(plain[i], near[i]);
    EXPECT_NEAR(plain[0], 0.2, 1e-15);
    EXPECT_NEAR(plain[1], 0.8, 1e-15);
    // Zero rows or zero classes leave the output alone.
    std::vector<double> keep = {9.0};
    korvane::softmax_rows(in, keep, 0, 2);
    korvane::softmax_rows(in, keep, 3, 0);
    EXPECT_EQ(keep[0], 9.0);
}
