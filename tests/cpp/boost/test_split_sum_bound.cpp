#include "boost/split_sum_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "boost/training_checks.hpp"

namespace korvane {
namespace {

constexpr double kB = kSplitSumLimit;

KorvaneModel with_task(const std::string& task) {
    KorvaneModel m;
    m.task = task;
    return m;
}

// n labels alternating +a, -a: their mean is 0, so each side of the
// gradient sums holds n / 2 rows of size a.
std::vector<double> alternating(std::size_t n, double a) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 ? -a : a;
    return v;
}

// A table row: the fit's task ("huber": regression with huber_delta 1),
// labels, margins and weights, the input named with its row (none:
// accepted), and the constructor's base score.
struct Case {
    std::string name;
    std::string task;
    std::vector<double> y, init, w;
    std::optional<SplitSumSource> source;
    std::size_t row = 0;
    double base_score = 0.0;
};

KorvaneModel model_of(const Case& c) {
    KorvaneModel m = with_task(c.task == "huber" ? "regression" : c.task);
    if (c.task == "huber") m.huber_delta = 1.0;
    m.base_score = c.base_score;
    return m;
}

TEST(SplitSumBound, BothSidesOfTheBound) {
    // Four rows of +-a: P = N = 2a, so a = kB / 2 sits on the bound.
    const double in = kB / 2 * (1 - 1e-9), out = kB / 2 * (1 + 1e-9);
    const std::vector<double> ones(4, 1.0), zeros(4, 0.0), classes{1, 0, 1, 0};
    const std::vector<Case> cases = {
        {"labels inside", "regression", alternating(4, in), {}, {}, std::nullopt},
        {"labels outside", "regression", alternating(4, out), {}, {}, SplitSumSource::Labels},
        {"any task string not named takes squared error", "other", alternating(4, out), {}, {},
         SplitSumSource::Labels},
        {"margins inside", "regression", zeros, alternating(4, in), {}, std::nullopt},
        {"margins outside", "regression", zeros, alternating(4, out), {}, SplitSumSource::Margins},
        // The same margins over labels of the same size: the labels are named.
        {"labels larger than the margins", "regression", alternating(4, out * 3), alternating(4, out), {},
         SplitSumSource::Labels},
        // Unit gradients: the weight total is the sum of either side.
        {"binary weights inside", "binary", classes, {}, std::vector<double>(4, kB / 4 * (1 - 1e-9)),
         std::nullopt},
        {"binary weights outside", "binary", classes, {}, std::vector<double>(4, kB / 4 * (1 + 1e-9)),
         SplitSumSource::Weights},
        // A pair's gradient counts at both rows' weights.
        {"rank pairs weigh twice", "rank", classes, {}, std::vector<double>(4, std::sqrt(kB / 4) * 1.01),
         SplitSumSource::Weights},
        {"rank of one class falls back to its labels", "rank", std::vector<double>(4, kB),
         {}, {}, SplitSumSource::Labels},
        // Zero labels on a zero start: no gradient, but the hessian sums are
        // the weights.
        {"weight total", "regression", zeros, {}, {kB, kB * 0.5, 1.0, 1.0}, SplitSumSource::Weights, 0},
        // Each row's own gradient is held too, however light the row.
        {"a light row of a huge label", "regression", {2.5 * kB, 0.0, 0.0, 0.0}, zeros, {1e-300, 1, 1, 1},
         SplitSumSource::Labels, 0},
        {"weights carry an otherwise small excess", "regression", {1.0, -1.0, 3.0, -3.0}, {}, {1, 1, kB, kB},
         SplitSumSource::Weights, 2},
        // Poisson: the start's mean is capped at 1e15 as in the rounds, so
        // past it a row's gradient is about its label.
        {"poisson labels outside", "poisson", {0, out, 0, out}, {}, {}, SplitSumSource::Labels, 1},
        {"poisson labels inside", "poisson", {0, in, 0, in}, {}, {}, std::nullopt},
        // A poisson margin's mean is capped at 1e15: the labels are at fault.
        {"poisson margins never carry it", "poisson", {0, 4 * kB, 0, 0}, {700, 700, 700, 700}, {},
         SplitSumSource::Labels, 1},
        // The clipped Huber gradient holds any label size.
        {"huber clips", "huber", alternating(4, 1e300), {}, {}, std::nullopt},
        {"multiclass has no such sums", "multiclass", {0, 1, 2, 1e300}, {}, {}, std::nullopt},
        {"past the largest double", "regression", {1e308, -1e308, 1e308, -1e308}, {}, {}, SplitSumSource::Labels},
    };
    for (const Case& c : cases) {
        const KorvaneModel m = model_of(c);
        const std::optional<SplitSumExcess> e = split_sum_excess(m, c.y, c.init, c.w);
        ASSERT_EQ(e.has_value(), c.source.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, *c.source) << c.name;
        EXPECT_EQ(e->row, c.row) << c.name;
        const std::vector<double>& input =
            e->source == SplitSumSource::Labels ? c.y : (e->source == SplitSumSource::Margins ? c.init : c.w);
        EXPECT_EQ(e->value, input[e->row]) << c.name;
        // The named value scaled down by the excess: finite, and below the value.
        EXPECT_TRUE(std::isfinite(e->accepted) && e->accepted < std::fabs(e->value)) << c.name;
    }
}

TEST(SplitSumBound, TheAcceptedSizeBringsTheSumsWithinTheBound) {
    const KorvaneModel m = with_task("regression");
    for (double a : {kB * 3, 1e200, 1e300}) {
        const std::vector<double> y = alternating(6, a);
        const std::optional<SplitSumExcess> e = split_sum_excess(m, y, {}, {});
        ASSERT_TRUE(e) << a;
        // Six rows of +-a: each side 3a, so a may be kB / 3.
        EXPECT_NEAR(e->accepted / (kB / 3), 1.0, 1e-12) << a;
        EXPECT_FALSE(split_sum_excess(m, alternating(6, e->accepted * (1 - 1e-9)), {}, {})) << a;
    }
}

TEST(SplitSumBound, SmallGradientsOnBothSidesOfTheFloor) {
    constexpr double kF = kSplitSumFloor;
    // Four rows of +-a: P = N = 2a, so a = kF / 2 sits on the floor.
    const double in = kF / 2 * (1 + 1e-9), out = kF / 2 * (1 - 1e-9);
    const std::vector<double> zeros(4, 0.0);
    const std::vector<Case> cases = {
        {"labels inside", "regression", alternating(4, in), {}, {}, std::nullopt},
        {"labels outside", "regression", alternating(4, out), {}, {}, SplitSumSource::Labels},
        {"the largest gradient is named", "regression", {out / 4, -out / 4, 1.5 * out, -1.5 * out}, {}, {},
         SplitSumSource::Labels, 2},
        // A mean of 3 kF + out / 4: gradients out / 4 and -3 out / 4.
        {"labels about a tiny mean", "regression", {3 * kF, 3 * kF + out, 3 * kF, 3 * kF}, {}, {},
         SplitSumSource::Labels, 1},
        {"no gradient at all: a constant is the fit", "regression", std::vector<double>(4, 1e-300), {}, {},
         std::nullopt},
        {"zero labels", "regression", zeros, {}, {}, std::nullopt},
        {"margins outside", "regression", zeros, alternating(4, out), {}, SplitSumSource::Margins},
        {"margins on their labels", "regression", alternating(4, 1e-300), alternating(4, 1e-300), {},
         std::nullopt},
        // A label of 2^-400 or more is no small label, however the start sits.
        {"one label of size", "regression", {0x1p-400, 0.0, 0.0, 0.0}, {0x1p-400, 0.0, 0.0, 1e-300}, {},
         std::nullopt},
        // Weights that lift the sums make the gains whole; light rows alone
        // are left to min_child_weight.
        {"heavy rows lift the sums", "regression", alternating(4, out), {}, std::vector<double>(4, 2.0),
         std::nullopt},
        {"light rows of small labels", "regression", alternating(4, out), {}, std::vector<double>(4, 1e-300),
         SplitSumSource::Labels},
        {"light rows of ordinary labels", "regression", alternating(4, 1.0), {}, std::vector<double>(4, 1e-300),
         std::nullopt},
        // The gains are made of the weighted sums: light weights take labels
        // whose unit sums would do below the floor.
        {"light rows of labels above the floor", "regression", alternating(4, in * 1e6), {},
         std::vector<double>(4, 1e-10), SplitSumSource::Labels},
        {"rows at weight 0 beside gradients of size", "regression", {in * 1e6, -in * 1e6, in, -in}, {},
         {0.0, 0.0, 1.0, 1.0}, SplitSumSource::Labels, 2},
        // Huber clips at its delta, not below the labels' size here.
        {"huber", "huber", alternating(4, out), {}, {}, SplitSumSource::Labels},
        // A task string not named trains squared error from the base score.
        {"a task string not named", "other", alternating(4, out), {}, {}, SplitSumSource::Labels},
        {"a task string not named, from a base score of size", "other", alternating(4, out), {}, {},
         std::nullopt, 0, 1.0},
        {"poisson has its own start and hessians", "poisson", {0, out, 0, out}, {}, {}, std::nullopt},
        {"binary gradients are not the labels' size", "binary", {1, 0, 1, 0}, {}, {}, std::nullopt},
        {"multiclass", "multiclass", {0, 1, 2, 1}, {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const KorvaneModel m = model_of(c);
        ASSERT_FALSE(split_sum_excess(m, c.y, c.init, c.w)) << c.name;
        const std::optional<SplitSumExcess> e = split_sum_shortfall(m, c.y, c.init, c.w);
        ASSERT_EQ(e.has_value(), c.source.has_value()) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->source, *c.source) << c.name;
        EXPECT_EQ(e->row, c.row) << c.name;
        EXPECT_EQ(e->value, (e->source == SplitSumSource::Labels ? c.y : c.init)[e->row]) << c.name;
        EXPECT_TRUE(std::isfinite(e->accepted) && e->accepted > std::fabs(e->value)) << c.name;
    }
}

TEST(SplitSumBound, TheAcceptedSizeBringsTheSumsToTheFloor) {
    const KorvaneModel m = with_task("regression");
    for (double a : {kSplitSumFloor / 8, 1e-200, 1e-320}) {
        const std::optional<SplitSumExcess> e = split_sum_shortfall(m, alternating(6, a), {}, {});
        ASSERT_TRUE(e) << a;
        // Six rows of +-a: each side 3a, so a must reach kSplitSumFloor / 3.
        EXPECT_NEAR(e->accepted / (kSplitSumFloor / 3), 1.0, 1e-12) << a;
        EXPECT_FALSE(split_sum_shortfall(m, alternating(6, e->accepted * (1 + 1e-9)), {}, {})) << a;
    }
}

TEST(SplitSumBound, RefusalNamesTheInputTheRowAndTheSize) {
    const KorvaneModel m = with_task("regression");
    const std::vector<double> y = alternating(4, 2 * kB);
    EXPECT_EQ(split_sum_refusal(m, alternating(4, 1.0), {}, {}), "");
    EXPECT_EQ(split_sum_refusal(m, y, {}, {}),
              "y holds " + float_text(2 * kB) +
                  " at row 0, more than the split sums can hold: labels up to about 3.4e+153 in size fit these "
                  "rows (each sum must stay within 6.7e+153); rescale y");
    EXPECT_TRUE(split_sum_refusal(m, std::vector<double>(4, 0.0), y, {}).starts_with("init_score holds "));
    EXPECT_EQ(split_sum_refusal(m, alternating(4, 1e-300), {}, {}),
              "y holds 1e-300 at row 0, less than the split sums can resolve: labels down to about 7.5e-155 in "
              "size fit these rows (the larger sum must reach 1.5e-154); rescale y");
    EXPECT_TRUE(split_sum_refusal(m, std::vector<double>(4, 0.0), alternating(4, 1e-300), {})
                    .ends_with("; rescale y and init_score alike"));
    // It comes after the label range, and reads the weights too.
    const KorvaneModel p = with_task("poisson");
    const std::vector<double> negative{-1.0, 1e300};
    EXPECT_EQ(single_output_input_refusal(p, negative, {}, {}, {}),
              "poisson labels must be non-negative; row 0 holds -1.0");
    const std::vector<double> w{1.0, 1e300};
    EXPECT_EQ(single_output_input_refusal(m, alternating(2, 1.0), {}, {}, {}, w).substr(0, 35),
              "sample_weight holds 1e+300 at row 1");
}

}  // namespace
}  // namespace korvane
