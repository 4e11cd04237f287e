#include "leaves/leaf_robust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "leaves/leaf_newton.hpp"

using namespace korvane;

namespace {

// One leaf (the root) reached by every row of a one-feature matrix.
struct LeafCase {
    std::vector<double> g, h;
    BinnedData data;
    std::vector<uint32_t> rows;
    DecisionTree tree = korvane::testing::single_leaf(0.25);
    LeafCase(std::vector<double> g_, std::vector<double> h_) : g(std::move(g_)), h(std::move(h_)) {
        data = korvane::testing::one_feature(std::vector<uint16_t>(g.size(), 0), 2);
        rows.resize(g.size());
        std::iota(rows.begin(), rows.end(), 0u);
    }
    double refit(const RobustLeafSettings& s, double lambda = 1.0) {
        refit_leaf_values_robust(tree, data, g, h, rows, lambda, s);
        return tree.values[0];
    }
};

RobustLeafSettings clip(double c) { RobustLeafSettings s; s.mad_clip = c; return s; }
RobustLeafSettings trim(double t) { RobustLeafSettings s; s.trim_pct = t; return s; }
RobustLeafSettings kappa(double k) { RobustLeafSettings s; s.adaptive_blend_kappa = k; return s; }
RobustLeafSettings blend(double b) { RobustLeafSettings s; s.median_blend = b; return s; }
RobustLeafSettings median() { RobustLeafSettings s; s.median = true; return s; }

}  // namespace

TEST(RobustLeafRefit, EstimatorOrder) {
    struct Case {
        const char* name;
        RobustLeafSettings s;
        RobustEstimator want;
    };
    RobustLeafSettings all = clip(2.0);
    all.median = true;
    all.trim_pct = 0.2;
    all.adaptive_blend_kappa = 1.0;
    RobustLeafSettings median_and_kappa = median();
    median_and_kappa.adaptive_blend_kappa = 1.0;
    RobustLeafSettings negative_kappa = trim(0.2);
    negative_kappa.adaptive_blend_kappa = -1.0;
    RobustLeafSettings kappa_and_trim = kappa(1.0);
    kappa_and_trim.trim_pct = 0.2;
    const Case cases[] = {
        {"clip wins over everything", all, RobustEstimator::ClippedNewton},
        {"median before kappa", median_and_kappa, RobustEstimator::MedianBlend},
        {"blend weight alone", blend(0.3), RobustEstimator::MedianBlend},
        {"kappa before trimming", kappa_and_trim, RobustEstimator::AdaptiveBlend},
        {"trimming alone", trim(0.2), RobustEstimator::TrimmedMean},
        {"a negative kappa forces Newton", negative_kappa, RobustEstimator::Newton},
        {"nothing set", RobustLeafSettings{}, RobustEstimator::Newton},
    };
    for (const Case& c : cases) EXPECT_EQ(robust_estimator(c.s), c.want) << c.name;
    EXPECT_FALSE(robust_refit_requested(RobustLeafSettings{}));
    EXPECT_TRUE(robust_refit_requested(negative_kappa));
}

TEST(RobustLeafRefit, FewPositiveHessianRowsTakeThePlainNewtonStep) {
    // 7 rows with h > 0 and two without: both estimators fall back to
    // -G+ / (H+ + lambda * 10 / 7), the two other rows still counted.
    const std::vector<double> g = {1.0, -2.0, 0.5, 3.0, -1.5, 0.25, 2.0, 100.0, -100.0};
    const std::vector<double> h = {1.0, 2.0, 0.5, 1.0, 1.5, 0.5, 1.0, 0.0, -1.0};
    const double G = 1.0 - 2.0 + 0.5 + 3.0 - 1.5 + 0.25 + 2.0, H = 7.5;
    for (const RobustLeafSettings& s : {clip(1.0), kappa(0.5)}) {
        LeafCase c(g, h);
        const double v = c.refit(s, 2.0);
        EXPECT_NEAR(v, -G / (H + 2.0 * 10.0 / 7.0), 1e-14);
        EXPECT_EQ(c.tree.node_count[0], 9u);
        EXPECT_EQ(c.tree.node_h_sum[0], H);
    }
}

TEST(RobustLeafRefit, ClippedNewtonClampsStepsAroundTheWeightedMedian) {
    // Steps r = -g / h: 1 .. 9 and an outlier at 100, unit weights. Median
    // 5, deviations {0,1,1,2,2,3,3,4,4,95} with median 2, scale 1.4826 * 2.
    std::vector<double> g;
    for (double r : {3.0, 1.0, 2.0, 100.0, 5.0, 4.0, 6.0, 8.0, 7.0, 9.0}) g.push_back(-r);
    LeafCase c(g, std::vector<double>(10, 1.0));
    const double s = 1.4826 * 2.0, lo = 5.0 - 1.5 * s, hi = 5.0 + 1.5 * s;
    double num = 0.0;
    for (double x : g) num += std::clamp(-x, lo, hi);
    EXPECT_NEAR(c.refit(clip(1.5), 1.0), num / (10.0 + 1.0), 1e-12);
    // With the median and the clip both set, only the clip runs.
    LeafCase both(g, std::vector<double>(10, 1.0));
    RobustLeafSettings s2 = clip(1.5);
    s2.median = true;
    EXPECT_EQ(both.refit(s2, 1.0), c.tree.values[0]);
}

TEST(RobustLeafRefit, MedianBlendAndAdaptiveBlend) {
    // Unit hessians, steps 1 .. 9 and 50: H = 10, G = -95, median 5.
    std::vector<double> g;
    for (double r : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 50.0}) g.push_back(-r);
    const std::vector<double> h(10, 1.0);
    const double lam = 1.0, H = 10.0, G = -95.0;
    {
        LeafCase c(g, h);
        EXPECT_NEAR(c.refit(blend(0.4), lam), 0.4 * H * 5.0 / (H + lam) - 0.6 * G / (H + lam), 1e-12);
    }
    // A blend weight above 1 acts as 1: the pure median, like leaf_median.
    LeafCase a(g, h), b(g, h);
    EXPECT_EQ(a.refit(blend(2.5), lam), b.refit(median(), lam));
    EXPECT_NEAR(a.tree.values[0], H * 5.0 / (H + lam), 1e-12);
    // Adaptive blend: mean 9.5, median 5, deviations {0,1,1,2,2,3,3,4,4,45}
    // with median 2 -> s = 1.4826 * 2.
    {
        LeafCase c(g, h);
        const double z = std::abs(9.5 - 5.0) / (1.4826 * 2.0), k = 2.0;
        const double wgt = z * z / (k * k + z * z);
        EXPECT_NEAR(c.refit(kappa(k), lam), H * (wgt * 5.0 + (1.0 - wgt) * 9.5) / (H + lam), 1e-12);
    }
    // Mean equal to the median: a = 0, the mean shrunk by H / (H + lam).
    std::vector<double> sym;
    for (int k = -4; k <= 4; ++k) sym.push_back(-(2.0 + k));
    LeafCase c(sym, std::vector<double>(9, 1.0));
    EXPECT_NEAR(c.refit(kappa(1.0), lam), 9.0 * 2.0 / (9.0 + lam * 10.0 / 9.0), 1e-12);
}

TEST(RobustLeafRefit, TrimmedMeanDropsTheLargestGradients) {
    struct Case {
        const char* name;
        uint64_t n;
        double t;
        uint64_t keep;
    };
    const Case cases[] = {
        {"10 rows at 0.25 keep 8 (7.5 rounds up)", 10, 0.25, 8},
        {"t >= 1 keeps the smallest |g|", 10, 1.0, 1},
        {"9 rows are never trimmed", 9, 0.4, 9},
    };
    for (const Case& c : cases) {
        // |g| grows with the row, alternating signs; h = 1.
        std::vector<double> g(c.n);
        for (uint64_t i = 0; i < c.n; ++i) g[i] = (i % 2 ? -1.0 : 1.0) * double(i + 1);
        LeafCase leaf(g, std::vector<double>(c.n, 1.0));
        double G = 0.0;
        for (uint64_t i = 0; i < c.keep; ++i) G += g[i];
        const double want = -G / (double(c.keep) + 1.0 * std::max(10.0 / double(c.keep), 1.0));
        EXPECT_NEAR(leaf.refit(trim(c.t), 1.0), want, 1e-14) << c.name;
        EXPECT_EQ(leaf.tree.node_count[0], c.n) << c.name;
        EXPECT_EQ(leaf.tree.node_h_sum[0], double(c.keep)) << c.name;
    }
}

TEST(RobustLeafRefit, WithinNewtonTheEstimateOnlyTempersTheNewtonStep) {
    // Ten rows: the median step and the trimmed mean set against the
    // Newton step -G / (H + lambda) of all ten rows.
    struct Case {
        const char* name;
        std::vector<double> g;
        RobustLeafSettings s;
        double want;  // the unclamped estimate (1) or the Newton step (-1)
    };
    // Steps 1 .. 9 and 50 (unit hessians): Newton 95 / 11, median 5 * 10 / 11.
    std::vector<double> skewed;
    for (double r : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 50.0}) skewed.push_back(-r);
    // Nine rows at step -1 and one at +40: Newton +31 / 11, median -1 * 10 / 11.
    std::vector<double> reversed(9, 1.0);
    reversed.push_back(-40.0);
    // Steps 1 .. 9 and -30: Newton 15 / 11, median 5 * 10 / 11 (past it).
    std::vector<double> beyond;
    for (double r : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, -30.0}) beyond.push_back(-r);
    const Case cases[] = {
        {"a smaller step of the same sign is kept", skewed, median(), 1.0},
        {"a step of the other sign gives way to the Newton step", reversed, median(), -1.0},
        {"a step past the Newton step is capped there", beyond, median(), -1.0},
        {"the trimmed mean past the Newton step is capped", beyond, trim(0.1), -1.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> h(c.g.size(), 1.0);
        LeafCase free(c.g, h), held(c.g, h);
        RobustLeafSettings s = c.s;
        const double estimate = free.refit(s, 1.0);
        s.within_newton = true;
        const double v = held.refit(s, 1.0);
        double G = 0.0;
        for (double x : c.g) G += x;
        const double newton = -G / (double(c.g.size()) + 1.0);
        const double want = c.want == 1.0 ? estimate : newton;
        EXPECT_EQ(v, want) << c.name;
        EXPECT_EQ(held.tree.node_h_sum, free.tree.node_h_sum) << c.name;
        EXPECT_EQ(held.tree.node_count, free.tree.node_count) << c.name;
    }
}

TEST(RobustLeafRefit, PoissonStepsStopAtTheLeafsMinimum) {
    // Poisson rows far below their counts: mu = 0.1 each (g = mu - y,
    // h = mu), counts 0 .. 3 and one of 40. Every estimator's upward step,
    // the Newton refit's too, ends at most at the minimum of the leaf's
    // loss (the Newton step is many times past it); downward steps are
    // the plain ones.
    const std::vector<double> counts = {0.0, 1.0, 2.0, 3.0, 1.0, 2.0, 40.0, 1.0, 0.0, 2.0};
    std::vector<double> g, h(counts.size(), 0.1);
    for (double y : counts) g.push_back(0.1 - y);
    double G = 0.0, H = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) G += g[i], H += h[i];
    const double newton = -G / (H + 1.0);
    const double minimum = poisson_leaf_value(newton, G, H, 1.0, 0.0);
    ASSERT_LT(minimum, std::log((H - G) / H));
    ASSERT_GT(newton, 5.0 * minimum);
    const RobustLeafSettings estimators[] = {RobustLeafSettings{}, trim(0.1), clip(3.0), median(), blend(0.5)};
    for (RobustLeafSettings s : estimators) {
        LeafCase plain(g, h), poisson(g, h);
        const double before = plain.refit(s, 1.0);
        s.poisson = true;
        const double v = poisson.refit(s, 1.0);
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, minimum * (1.0 + 1e-12));
        if (before >= 0.0 && before <= minimum) {
            EXPECT_EQ(v, before);
        }
    }
    // Counts below the mean: the downward Newton step falls short of the
    // minimum and is kept as it is.
    for (double& x : g) x = 1.0;  // mu = 1, counts 0
    LeafCase plain(g, std::vector<double>(g.size(), 1.0)), poisson(g, std::vector<double>(g.size(), 1.0));
    RobustLeafSettings s;
    const double before = plain.refit(s, 1.0);
    s.poisson = true;
    EXPECT_EQ(poisson.refit(s, 1.0), before);
}

TEST(RobustLeafRefit, HonestTauBlendsByRowCount) {
    // 5 rows, tau 5: weight 5 / 10, the average of the old value and the estimate.
    LeafCase c({1.0, 2.0, -1.0, 0.5, 0.5}, std::vector<double>(5, 1.0));
    RobustLeafSettings s = trim(0.3);
    s.honest_tau = 5.0;
    const double est = -3.0 / (5.0 + 1.0 * 2.0);
    EXPECT_NEAR(c.refit(s, 1.0), 0.5 * (0.25 + est), 1e-15);
}

TEST(RobustLeafRefit, WithoutAnEstimatorItIsTheNewtonRefit) {
    const std::vector<double> g = {1.0, -2.0, 0.5, 3.0, -1.5};
    const std::vector<double> h = {1.0, 2.0, 0.5, 1.0, 1.5};
    RobustLeafSettings s = trim(0.3);
    s.adaptive_blend_kappa = -1.0;  // forces Newton, no trimming
    s.honest_tau = 2.0;
    LeafCase a(g, h), b(g, h);
    a.refit(s, 1.0);
    refit_leaf_values_newton(b.tree, b.data, g, h, b.rows, 1.0, 2.0, 0.0);
    EXPECT_EQ(a.tree.values, b.tree.values);
    EXPECT_EQ(a.tree.node_count, b.tree.node_count);
}

TEST(RobustLeafRefit, RoutesRowsToTheirLeavesAndSkipsEmptyOnes) {
    // A stump at bin 0: rows of bin 0 go left. No row goes right.
    DecisionTree t = korvane::testing::stump(0, 7.0, 9.0);
    t.node_count = {0, 3, 4};
    BinnedData d = korvane::testing::one_feature({0, 0, 0, 1, 0}, 2);
    const std::vector<double> g = {1.0, -4.0, 2.0, 50.0, 3.0}, h(5, 1.0);
    const std::vector<uint32_t> rows = {0, 1, 2, 4};
    refit_leaf_values_robust(t, d, g, h, rows, 0.0, median());
    // Steps -1, 4, -2, -3: sorted -3, -2, -1, 4; the median is -2.
    EXPECT_NEAR(t.values[1], 4.0 * -2.0 / (4.0 + 0.0), 1e-15);
    EXPECT_EQ(t.values[2], 9.0);
    EXPECT_EQ(t.node_count[2], 4u);
}

TEST(RobustLeafRefit, NonFiniteGradientsNeverFaultTheSorts) {
    std::vector<double> g(12);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = double(i) - 6.0;
    g[3] = NAN;
    g[7] = INFINITY;
    std::vector<double> h(12, 1.0);
    h[5] = NAN;
    for (const RobustLeafSettings& s : {clip(1.0), median(), kappa(1.0), trim(0.2)}) {
        LeafCase c(g, h);
        c.refit(s, 1.0);
        EXPECT_EQ(c.tree.node_count[0], 12u);
    }
    // NaN sorts last: with trimming by |g| the NaN and the infinite row go.
    LeafCase c(g, std::vector<double>(12, 1.0));
    const double v = c.refit(trim(0.2), 1.0);
    EXPECT_TRUE(std::isfinite(v));
}
