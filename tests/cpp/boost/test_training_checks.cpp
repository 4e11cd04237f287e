/*
 * Pins the exact wording of the checks that guard a training run, since callers see these strings
 * as they are. Each check returns a string: empty means accepted, anything else names what is at
 * fault by row, column, round or setting. The tests follow a fit from its settings and labels,
 * through margins and outputs, to saving the model and the validation loss. Advice returned by
 * output_cures reappears at the end of longer messages, so rewording one cure breaks several
 * tests. Models start from defaults, with a few fields changed per case.
 */
#include "boost/training_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Numbers in the messages go through this format, so its details matter elsewhere: a whole value
// keeps its ".0", a large one gets a signed exponent, and negative zero keeps its sign.
TEST(TrainingChecks, FloatTextReadsLikePython) {
    struct Case { double v; const char* text; };
    for (Case c : {Case{2.0, "2.0"}, Case{-0.25, "-0.25"}, Case{1e308, "1e+308"}, Case{0.1, "0.1"},
                   Case{kNaN, "nan"}, Case{kInf, "inf"}, Case{-kInf, "-inf"}, Case{-0.0, "-0.0"}})
        EXPECT_EQ(float_text(c.v), c.text);
}

// The scan stops at the lowest index. In the last case infinity at row 1 hides the NaN at row 2,
// and the caller's name for the array goes into the text unchanged. An empty array has nothing to
// refuse.
TEST(TrainingChecks, FirstNonFiniteEntryIsNamed) {
    EXPECT_EQ(non_finite_entry(std::vector<double>{1.0, 2.0}, "y"), "");
    EXPECT_EQ(non_finite_entry(std::vector<double>{}, "y"), "");
    EXPECT_EQ(non_finite_entry(std::vector<double>{0.0, kInf, kNaN}, "eval_y"),
              "eval_y holds a non-finite value at row 1");
}

// Both ends of the ranges are inclusive, and fractional binary labels pass. In the third binary
// case row 0 holds -0.0, which does not compare below 0, so row 1 is the one named. Doubles near
// 1e15 are 0.125 apart, so the Poisson label just past the limit is stored as 1e15 + 0.25 and
// printed as 1000000000000000.2. Regression and rank labels have no such range here, as their
// negative and huge cases show.
TEST(TrainingChecks, LabelRangesPerTask) {
    struct Case { const char* task; std::vector<double> y; const char* text; };
    const Case cases[] = {
        {"binary", {0.0, 0.3, 1.0}, ""},
        {"binary", {0.0, 1.0000001}, "binary labels must lie in [0, 1]; row 1 holds 1.0000001"},
        {"binary", {-0.0, -1e-300}, "binary labels must lie in [0, 1]; row 1 holds -1e-300"},
        {"poisson", {0.0, 7.5}, ""},
        {"poisson", {3.0, -2.0}, "poisson labels must be non-negative; row 1 holds -2.0"},
        // Up to the mean the derivatives reach, and not past it.
        {"poisson", {0.0, 1e15}, ""},
        {"poisson", {1.0, 3.0, 1.0000000000000002e15},
         "y holds 1000000000000000.2 at row 2, more than the poisson mean can reach: labels up to 1e+15 in "
         "size fit (the mean is held within it); rescale y"},
        {"regression", {1e300}, ""},
        {"regression", {-1e300, 1e300}, ""},
        {"rank", {-3.0, 9.0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(label_out_of_range(c.task, c.y), c.text) << c.task;
}

// Infinity and NaN are treated differently. Infinity is refused in each setting tried, while NaN
// is refused for learning_rate and lambda_reg but accepted for lambda_schedule and
// feature_gain_prior. That is why the prior {1.0, NaN, -inf} is reported with -inf: the NaN before
// it is passed over.
TEST(TrainingChecks, SettingsThatWouldMakeOutputsNonFinite) {
    // A plain function pointer is enough because the lambdas capture nothing; the constants they
    // use are constexpr at namespace scope.
    struct Case { void (*set)(KorvaneModel&); const char* text; };
    const Case cases[] = {
        {[](KorvaneModel&) {}, ""},
        {[](KorvaneModel& m) { m.learning_rate = kNaN; }, "learning_rate must be finite for training (got nan)"},
        {[](KorvaneModel& m) { m.learning_rate = -kInf; }, "learning_rate must be finite for training (got -inf)"},
        {[](KorvaneModel& m) { m.lambda_reg = kNaN; }, "lambda_reg must be finite for training (got nan)"},
        {[](KorvaneModel& m) { m.lambda_schedule = kInf; }, "lambda_schedule must be finite for training (got inf)"},
        {[](KorvaneModel& m) { m.lambda_schedule = kNaN; }, ""},
        // Any infinite setting: the model file cannot hold it.
        {[](KorvaneModel& m) { m.lambda_reg = kInf; }, "lambda_reg must be finite for training (got inf)"},
        {[](KorvaneModel& m) { m.gamma = -kInf; }, "gamma must be finite for training (got -inf)"},
        {[](KorvaneModel& m) { m.feature_gain_prior = {1.0, kNaN, -kInf}; },
         "feature_gain_prior must be finite for training (got -inf)"},
        {[](KorvaneModel& m) {
             // Two settings are infinite at once and the message names thermal alone, so the order
             // of assignment does not decide which one is reported.
             m.class_weights = {kInf};
             m.thermal = kInf;
         },
         "thermal must be finite for training (got inf)"},
        {[](KorvaneModel& m) { m.feature_gain_prior = {kNaN}; }, ""},
    };
    for (const Case& c : cases) {
        // A new model per case keeps one case's bad setting from causing the next case's refusal.
        KorvaneModel m;
        c.set(m);
        EXPECT_EQ(non_finite_setting(m), c.text);
    }
}

TEST(TrainingChecks, SingleOutputRefusalOrder) {
    KorvaneModel m;
    m.task = "binary";
    // y is finite but 2.0 lies outside the binary range, so it fails the last check alone, while
    // bad fails the finite check. Emptying the other inputs step by step then shows which check
    // comes next.
    std::vector<double> y{0.0, 2.0}, bad{0.0, kNaN};
    // Settings first, then y, eval_y, init_score, eval_init_score, the range.
    EXPECT_EQ(single_output_input_refusal(m, y, bad, bad, bad), "eval_y holds a non-finite value at row 1");
    EXPECT_EQ(single_output_input_refusal(m, y, {}, {}, bad), "eval_init_score holds a non-finite value at row 1");
    EXPECT_EQ(single_output_input_refusal(m, y, {}, {}, {}), "binary labels must lie in [0, 1]; row 1 holds 2.0");
    m.learning_rate = kInf;
    // bad would be refused as y, so getting the learning_rate text proves that settings are looked
    // at before data.
    EXPECT_EQ(single_output_input_refusal(m, bad, {}, {}, {}), "learning_rate must be finite for training (got inf)");
    // Multiclass keeps its own label rules; its settings are checked.
    m.task = "multiclass";
    EXPECT_EQ(single_output_input_refusal(m, bad, bad, bad, bad), "learning_rate must be finite for training (got inf)");
    m.learning_rate = 0.3;
    // With the settings finite again, NaN in all four inputs still gives an empty string: for
    // multiclass this function does not vouch for the data.
    EXPECT_EQ(single_output_input_refusal(m, bad, bad, bad, bad), "");
    m.jensen_train_temp = kNaN;
    EXPECT_EQ(single_output_input_refusal(m, y, {}, {}, {}), "jensen_train_temp must be finite for training (got nan)");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

KorvaneModel model_of(const char* task, double learning_rate) {
    KorvaneModel m;
    m.task = task;
    m.learning_rate = learning_rate;
    return m;
}

// A row fails in two ways: its margin is not finite, whatever the task, or the margin is finite
// but its Poisson mean is not. In the multiclass case the infinity is at flat index 3 with K = 2,
// so the row is 3 / 2 = 1.
TEST(TrainingChecks, ScoresOutsideTheOutputRange) {
    // The largest double is about e^709.78, so a Poisson margin of 700 still has a finite mean and
    // 710 does not. Regression outputs the margin itself, so it accepts 710.
    const std::vector<double> ok{0.0, 700.0}, huge{1.0, 710.0}, nan{0.0, std::nan("")};
    EXPECT_EQ(non_finite_scores(model_of("poisson", 0.3), ok, {}), "");
    EXPECT_EQ(non_finite_scores(model_of("regression", 0.3), huge, {}), "");
    EXPECT_EQ(non_finite_scores(model_of("poisson", 0.3), huge, {}),
              "poisson predictions overflow at row 1 (margin 710.0); lower learning_rate (got 0.3) or rescale y");
    EXPECT_EQ(non_finite_scores(model_of("binary", 2.0), nan, {}),
              "training scores became non-finite at row 1; lower learning_rate (got 2.0) or rescale y");
    // Multiclass margins: K per row.
    EXPECT_EQ(non_finite_scores(model_of("multiclass", 0.5), std::vector<double>{0.0, 1.0, 2.0, kInf},
                                StartMargins{{}, 2}),
              "training scores became non-finite at row 1; lower learning_rate (got 0.5) or rescale y");
}

TEST(TrainingChecks, CuresNameTheSettingsAtFault) {
    KorvaneModel m = model_of("regression", 0.05);
    // A negative refine_alpha is blamed when a pass that steps by it is switched on. The value
    // stays the same below while the switches change, so the cure appears with refine_every and
    // not before.
    m.refine_alpha = -1e300;
    // The single-output passes of n_refine take their own step.
    m.n_refine = 2;
    EXPECT_EQ(output_cures(m, {}), "lower learning_rate (got 0.05) or rescale y");
    m.refine_every = 2;
    EXPECT_EQ(output_cures(m, {}), "raise refine_alpha to 0 or more (got -1e+300), lower learning_rate (got 0.05) "
                                   "or rescale y");
    // A negative lambda_reg adds a cure at the front of the list, ahead of refine_alpha and
    // learning_rate.
    m.lambda_reg = -1.0;
    EXPECT_EQ(unsaveable_model(m, "trees[0].values[0]"),
              "the fitted model holds an infinite value at `trees[0].values[0]`, which no model file can hold; "
              "raise lambda_reg (got -1.0), raise refine_alpha to 0 or more (got -1e+300), lower learning_rate "
              "(got 0.05) or rescale y");
    // Multiclass passes of n_refine and n_leaf_splits step by it too.
    KorvaneModel mc = model_of("multiclass", 0.1);
    mc.refine_alpha = -2.0;
    EXPECT_EQ(output_cures(mc, {}), "lower learning_rate (got 0.1) or rescale y");
    // Switching on n_leaf_splits is what brings refine_alpha into the multiclass advice; the same
    // model without it got the plain text just above.
    mc.n_leaf_splits = 1;
    EXPECT_EQ(output_cures(mc, {}), "raise refine_alpha to 0 or more (got -2.0), lower learning_rate (got 0.1) "
                                    "or rescale y");
    // 0 <= alpha < 1 damps toward the old values: never the cause.
    m = model_of("regression", 0.05);
    m.refine_every = 1;
    m.refine_alpha = 0.0;
    EXPECT_EQ(output_cures(m, {}), "lower learning_rate (got 0.05) or rescale y");
}

TEST(TrainingChecks, AnInfiniteEdgeNamesTheDerivedColumn) {
    // x holds no infinity: an infinite edge is a derived column's.
    KorvaneModel m = model_of("regression", 0.3);
    // The optional must hold a value before the edges are assigned through it.
    m.binned = BinnedData{};
    const double inf = kInf;
    // Column 2 has the same edges as the first interaction pair, {-1, inf}, so its overflow is
    // traced to the product of columns 0 and 1. Column 3, {3, inf}, equals neither pair's edges
    // and gets the general text about derived features.
    m.binned->bin_edges = {{1.0, 2.0}, {0.5}, {-1.0, inf}, {3.0, inf}};
    m.numeric_interaction_pairs = {{0, 1}, {1, 2}};
    m.numeric_interaction_edges = {{-1.0, inf}, {7.0}};
    const std::string head = "the fitted model holds an infinite value at `";
    EXPECT_EQ(unsaveable_model(m, "binned.bin_edges[2][1]"),
              head + "binned.bin_edges[2][1]`, which no model file can hold; the auto_interactions product of "
                     "columns 0 and 1 of x overflows; rescale x");
    EXPECT_EQ(unsaveable_model(m, "binned.bin_edges[3][1]"),
              head + "binned.bin_edges[3][1]`, which no model file can hold; a feature derived from x or y "
                     "overflows; rescale x or y");
    // The path decides the advice: for a tree value the infinite edges still in the model are not
    // blamed, and the usual output cures are given.
    EXPECT_EQ(unsaveable_model(m, "trees[0].values[1]"),
              head + "trees[0].values[1]`, which no model file can hold; lower learning_rate (got 0.3) or rescale y");
}

TEST(TrainingChecks, CuresNameAStartFarOffTheLevel) {
    KorvaneModel p = model_of("poisson", 0.3);
    p.base_score = 0.5;
    // Distance is measured from base_score 0.5. The margins in near are at most 349.5 away and
    // count as near; 720 is 719.5 away and counts as far. A NaN margin has no distance, so it is
    // not reported as a far start.
    const std::vector<double> near{0.0, 350.0, -300.0}, far{0.0, 1.0, 720.0}, nan{std::nan(""), 0.0, 0.0};
    EXPECT_EQ(output_cures(p, StartMargins{near}), "lower learning_rate (got 0.3) or rescale y");
    EXPECT_EQ(output_cures(p, StartMargins{nan}), "lower learning_rate (got 0.3) or rescale y");
    // The refused row when it is far, else the farthest.
    EXPECT_EQ(output_cures(p, StartMargins{far, 1, 0}),
              "start the margins (init_score) nearer the labels' level (row 2 starts at 720.0; the level is 0.5), "
              "lower learning_rate (got 0.3) or rescale y");
    // Row 0 is 800.5 from the level and row 2 is 719.5, so row 0 is the farthest. Row 2 is still
    // named below, because it is the refused row and is far itself.
    const std::vector<double> two_far{-800.0, 0.0, 720.0};
    EXPECT_EQ(non_finite_outputs(p, StartMargins{two_far, 1, 2}, 3, 5),
              "training outputs became non-finite at row 2 after 3 of 5 trees; start the margins (init_score) "
              "nearer the labels' level (row 2 starts at 720.0; the level is 0.5), lower learning_rate (got 0.3) "
              "or rescale y");
    // Other tasks have the whole double range; multiclass names the row's K margins.
    KorvaneModel r = model_of("regression", 0.3);
    EXPECT_EQ(output_cures(r, StartMargins{far}), "lower learning_rate (got 0.3) or rescale y");
    KorvaneModel mc = model_of("multiclass", 0.3);
    // Each class is measured against its own base score: 1e308 is 1.5e308 from -5e307, which still
    // fits a double. Row 0 is the refused one but is not far, so row 1 is named. The text gives no
    // level, as there is one per class.
    mc.class_base_scores = {0.0, -5e307};
    EXPECT_EQ(output_cures(mc, StartMargins{std::vector<double>{0.0, 0.0, 1.0, 1e308}, 2, 0}),
              "start the margins (init_score) nearer the labels' level (row 1 starts at 1.0, 1e+308), lower "
              "learning_rate (got 0.3) or rescale y");
}

// Averaged class probabilities of several per-class trees per round are the
// one refused combination; vector-leaf trees average their own outputs.
TEST(TrainingChecks, ProbabilityAveragingNeedsVectorLeafTrees) {
    struct Case {
        const char* task;
        bool prob_avg;
        uint64_t trees_per_round;
        bool multi_output;
        bool refused;
    };
    // The refusal needs all three conditions together. Each accepted row breaks one of them: a
    // single tree per round, vector-leaf trees, no averaging, or another task.
    const Case cases[] = {
        {"multiclass", true, 2, false, true},   {"multiclass", true, 5, false, true},
        {"multiclass", true, 1, false, false},  {"multiclass", true, 2, true, false},
        {"multiclass", false, 2, false, false}, {"regression", true, 2, false, false},
    };
    for (const Case& c : cases) {
        KorvaneModel m;
        m.task = c.task;
        m.prob_avg = c.prob_avg;
        m.n_trees_per_round = c.trees_per_round;
        m.multi_output_tree = c.multi_output;
        const std::string text = multiclass_setting_refusal(m);
        EXPECT_EQ(text, c.refused ? "prob_avg with n_trees_per_round >= 2 needs multi_output_tree" : "")
            << c.task << " " << c.trees_per_round << " " << c.multi_output;
        // The training methods' check of a fit's inputs gives it first.
        if (m.task == "multiclass") {
            // Empty inputs leave nothing else to refuse, so the two texts must agree for accepted
            // settings too, where both are empty.
            EXPECT_EQ(single_output_input_refusal(m, {}, {}, {}, {}), text);
        }
    }
}

// Cells are stored row by row, so flat index i is row i / columns and column i % columns: index 3
// is row 1, column 1 at width 2, and row 1, column 0 at width 3. NaN is accepted here, unlike in
// non_finite_entry. An empty matrix of width 0 is accepted as well.
TEST(TrainingChecks, FirstInfiniteCellIsNamedByRowAndColumn) {
    EXPECT_EQ(infinite_cell(std::vector<double>{1.0, kNaN, 2.0, 3.0}, 2, "x"), "");
    EXPECT_EQ(infinite_cell(std::vector<double>{1.0, kNaN, 2.0, -kInf, kInf, 0.0}, 2, "x"),
              "x holds an infinite value at row 1, column 1");
    EXPECT_EQ(infinite_cell(std::vector<double>{0.0, 0.0, 0.0, kInf}, 3, "eval_x"),
              "eval_x holds an infinite value at row 1, column 0");
    EXPECT_EQ(infinite_cell(std::vector<double>{}, 0, "x"), "");
}

// A NaN loss does not count as infinite. Rounds are numbered from 0, and the first infinity of
// either sign is the one named.
TEST(TrainingChecks, InfiniteValidationLossIsNamedByRound) {
    EXPECT_EQ(infinite_validation_loss(std::vector<double>{0.5, kNaN, 0.25}), "");
    EXPECT_EQ(infinite_validation_loss(std::vector<double>{0.5, kInf, -kInf}),
              "validation loss became infinite at round 1; rescale y and eval_y");
}

// The margins are blamed when one of them makes the squared error overflow: (1e200 + 2)^2 is about
// 1e400, past the largest double. Row 1 is named although row 2 is farther off, so the first such
// row wins. The single infinite loss fixes the round at 0, leaving the advice as the part that
// varies.
TEST(TrainingChecks, InfiniteValidationLossNamesAFarEvalInitScore) {
    const std::vector<double> losses{kInf};
    const std::vector<double> y{1.0, -2.0, 0.5}, near{0.0, 1.0, -1.0};
    struct Case { const char* name; std::vector<double> y, margins; const char* tail; };
    const Case cases[] = {
        {"a margin whose squared error overflows", y, {0.0, 1e200, 2e200},
         "eval_init_score holds 1e+200 at row 1, too far from eval_y there (-2.0) for the loss to stay finite; "
         "start eval_init_score nearer the labels' level (0.25)"},
        {"margins near the labels", y, near, "rescale y and eval_y"},
        // A label whose loss overflows at the level too is the label's fault.
        {"a label past the squares", {1e300, 0.0, 0.0}, {1e300, 1.0, 0.0}, "rescale y and eval_y"},
        {"no margins", y, {}, "rescale y and eval_y"},
    };
    for (const Case& c : cases) {
        EvalStart start;
        start.task = "regression";
        start.level = 0.25;
        start.y = c.y;
        start.margins = c.margins;
        EXPECT_EQ(infinite_validation_loss(losses, start),
                  std::string("validation loss became infinite at round 0; ") + c.tail)
            << c.name;
    }
}

TEST(TrainingChecks, CategoryCodesOutsideTheKeyRangeAreNamed) {
    const std::vector<bool> flags{false, true};
    // 2^63 is exactly a double, and edge is the next one below it, 2^63 - 1024. The pair therefore
    // tests both sides of the limit as closely as doubles allow. -2^63 is refused too, since the
    // range is open at both ends.
    const double top = 0x1p63, edge = std::nextafter(top, 0.0);
    struct Case { std::vector<double> x; std::vector<bool> flags; std::string text; };
    const Case cases[] = {
        {{1e300, edge, kNaN, -edge, -kInf, 3.5}, flags, ""},
        {{0.0, 1.0, 2.0, top}, flags,
         "x holds the category code 9223372036854775808.0 at row 1, column 1, outside the 64-bit range of codes "
         "(truncated, a code must lie strictly between -2^63 and 2^63)"},
        {{0.0, -top}, flags, "x holds the category code -9223372036854775808.0 at row 0, column 1, outside the "
                             "64-bit range of codes (truncated, a code must lie strictly between -2^63 and 2^63)"},
        {{0.0, -1e19, 0.0, kInf}, flags, "x holds the category code -1e+19 at row 0, column 1, outside the 64-bit "
                                         "range of codes (truncated, a code must lie strictly between -2^63 and "
                                         "2^63)"},
        // A shorter list flags no more columns; no flags, no categories.
        {{0.0, 1e19, 1.0, -1e300}, {true}, ""},
        {{1e19, 1e19}, {}, ""},
    };
    // With width 2 and these flags, odd flat indices are the category columns. In the first case
    // 1e300, NaN and -inf fall in column 0 and are not examined, while 3.5 passes because codes
    // are truncated.
    for (const Case& c : cases) EXPECT_EQ(category_code_out_of_range(c.x, 2, c.flags, "x"), c.text) << c.text;
    EXPECT_EQ(category_code_out_of_range(std::vector<double>{}, 0, flags, "eval_x"), "");
}

}  // namespace
}  // namespace korvane
