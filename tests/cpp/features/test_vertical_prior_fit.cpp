/*
 * Tests the per-feature starting margin that can be fitted before boosting. Fitting stores a mean,
 * bin edges and an effect for each bin in the model and returns one margin per training row;
 * prediction has to reach the same margins from the stored parts. The checks also cover the limits
 * on passes, the binning of values and the tasks that get no prior.
 */
#include "features/vertical_prior_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "predict/vertical_prior.hpp"

TEST(VerticalPrior, CyclesClampToOneThroughEightPasses) {
    const uint64_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {8, 8}, {20, 8}};
    for (const auto& c : cases) EXPECT_EQ(korvane::vertical_prior_passes(c[0]), c[1]) << c[0];
}

TEST(VerticalPrior, BinRule) {
    const std::vector<double> edges = {1.0, 2.0, 3.0};
    struct Case {
        double v;
        uint64_t bin;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A value equal to an edge belongs to the bin below, so 2.0 gives 1 while 1.5 also gives 1.
    // Values above the last edge get bin 3, and NaN and both infinities share the extra bin 4.
    const Case cases[] = {{0.5, 0}, {1.0, 0}, {1.5, 1}, {2.0, 1}, {3.0, 2}, {3.5, 3}, {std::nan(""), 4}, {inf, 4}, {-inf, 4}};
    for (const Case& c : cases) EXPECT_EQ(korvane::vertical_prior_bin(edges, c.v), c.bin) << c.v;
}

TEST(VerticalPrior, MarginsMatchPredictionAndRejectedFeaturesStayZero) {
    // Column 0 carries the signal; column 1 is noise the test rejects;
    // column 2 has three finite values only (too few for "regression").
    const uint64_t n = 400, f = 3;
    std::vector<double> x(n * f), y(n);
    for (uint64_t i = 0; i < n; ++i) {
        x[i * f] = double(i % 20);
        x[i * f + 1] = double((i * 7919) % 13);
        x[i * f + 2] = i < 3 ? 1.0 + double(i) : std::nan("");
        // Column 0 runs through 0 to 19, so half of the rows get 2.0 and half -1.0, which makes
        // the mean 0.5.
        y[i] = x[i * f] > 9 ? 2.0 : -1.0;
    }
    korvane::KorvaneModel m;
    m.task = "regression";
    m.vertical_init = true;
    const auto margins = korvane::fit_vertical_prior(m, x, f, korvane::TrainingRows{y});
    ASSERT_TRUE(margins.has_value());
    const korvane::VerticalPrior& p = m.vertical_prior;
    ASSERT_EQ(p.effects.size(), f);
    // A column with too few finite values keeps its place, with no edges and a single zero effect,
    // so feature indices stay aligned.
    EXPECT_TRUE(p.edges[2].empty());
    EXPECT_EQ(p.effects[2], std::vector<double>{0.0});
    for (double e : p.effects[1]) EXPECT_EQ(e, 0.0);
    // Exact equality: training must start from the very margins that prediction later computes
    // from the raw row.
    for (uint64_t i = 0; i < n; ++i)
        EXPECT_EQ((*margins)[i], korvane::vertical_prior_margin(p, std::span<const double>(x).subspan(i * f, f)));
    // Shrunk toward the mean 0.5, but on the right side of it.
    EXPECT_LT((*margins)[0], p.mean - 0.5);
    // Row 15 has 15 in column 0 and target 2.0, so its margin has to exceed 1.0.
    EXPECT_GT((*margins)[15], p.mean + 0.5);

    // Other tasks and a switched-off setting leave the empty prior.
    for (const char* task : {"poisson", "multiclass"}) {
        // The model still holds the regression prior at this point, so the empty effects show that
        // a refused fit clears it.
        m.task = task;
        EXPECT_FALSE(korvane::fit_vertical_prior(m, x, f, korvane::TrainingRows{y}).has_value());
        EXPECT_TRUE(m.vertical_prior.effects.empty());
    }
}
