#include "split/split_adjust.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace korvane;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate numeric_split() { return empty_split_candidate(0); }

SplitCandidate kind(int k) {
    SplitCandidate c = empty_split_candidate(0);
    if (k == 1) c.is_cat_split = true;
    if (k == 2) c.is_oblique_split = true;
    if (k == 3) c.is_cat_pair_split = true;
    return c;
}

}  // namespace

TEST(SplitComplexityPenalty, WorkedExamples) {
    // Node of 100 rows holding half the root's hessian, 10 candidates,
    // depth 0 of 4, balanced children.
    const SplitCandidate c = numeric_split();
    struct Case {
        const char* name;
        uint64_t depth;
        double HL, HR, p;
        double expected;
    } cases[] = {
        {"balanced, no pressure", 0, 25, 25, 0.0, 0.09616399932323837},
        {"pressure 4 divides by 1.88", 0, 25, 25, 4.0, 0.05115106346980765},
        {"pressure above 4 is clamped", 0, 25, 25, 9.0, 0.05115106346980765},
        {"no pressure at depth 3 multiplies by 1.32", 3, 25, 25, 0.0, 0.2901405236723992},
        {"lopsided 1:99 balance factor", 0, 0.5, 49.5, 0.0, 0.09616399932323837 * 2.006297269074015},
    };
    for (const auto& k : cases)
        EXPECT_NEAR(split_complexity_penalty(k.depth, 4, 100, 10, c, 50, 100, k.HL, k.HR, k.p),
                    k.expected, 1e-12)
            << k.name;
}

TEST(SplitComplexityPenalty, NoPenaltyForTinyNodesOrDepthZero) {
    const SplitCandidate c = numeric_split();
    EXPECT_EQ(split_complexity_penalty(0, 4, 2, 10, c, 50, 100, 25, 25, 0), 0.0);
    EXPECT_EQ(split_complexity_penalty(0, 0, 100, 10, c, 50, 100, 25, 25, 0), 0.0);
    // An empty child makes the balance factor infinite; 0 * inf is NaN.
    EXPECT_EQ(split_complexity_penalty(0, 4, 100, 10, c, 50, 100, 0, 50, 0), kInf);
    EXPECT_TRUE(std::isnan(split_complexity_penalty(0, 0, 100, 10, c, 50, 100, 0, 50, 0)));
}

TEST(SplitComplexityPenalty, KindConstantsAreTheExactDoubles) {
    // Ratio against the numeric kind isolates the kind constant.
    const double base = split_complexity_penalty(0, 4, 100, 10, kind(0), 50, 100, 25, 25, 0);
    const uint64_t bits[] = {0, 0x3F9BA5E353F7CEDAull, 0x3FA26E978D4FDF3Cull, 0x3FA6872B020C49BBull};
    for (int k = 1; k <= 3; ++k) {
        double got = split_complexity_penalty(0, 4, 100, 10, kind(k), 50, 100, 25, 25, 0);
        EXPECT_NEAR(got / base * 0.02, std::bit_cast<double>(bits[k]), 1e-17) << k;
    }
}

TEST(UpdateFeaturePressure, Rules) {
    PathPressure empty;
    EXPECT_TRUE(update_feature_pressure(empty, 3, 0.0, 1.0).empty()) << "a = 0 adds nothing";
    EXPECT_TRUE(update_feature_pressure(empty, 3, 1.0, 0.0).empty()) << "b = 0 adds nothing";

    PathPressure one = update_feature_pressure(empty, 3, 1.0, 1.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, 3u);
    EXPECT_NEAR(one[0].second, std::log1p(1.0 / (1.0 + 1e-12)), 1e-15);

    // A seen feature blends 0.35 new + 0.65 old, also with s = 0.
    PathPressure again = update_feature_pressure(one, 3, 0.0, 1.0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_DOUBLE_EQ(again[0].second, 0.65 * one[0].second);
    EXPECT_EQ(one[0].second, std::log1p(1.0 / (1.0 + 1e-12))) << "input list unchanged";

    // Huge ratios are capped at 4.
    PathPressure big = update_feature_pressure(empty, 7, 1e30, 1.0);
    EXPECT_EQ(big[0].second, 4.0);
    EXPECT_EQ(feature_pressure(big, 7), 4.0);
    EXPECT_EQ(feature_pressure(big, 8), 0.0);
}

TEST(ShrunkSplitGain, NoiseFreeSidesKeepTheGain) {
    // Every row of a side has the same gradient: no variance, factor 1.
    // Left: 10 rows of -1, right: 10 rows of +1.
    auto f = shrunk_split_gain(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(f.has_value());
    EXPECT_DOUBLE_EQ(*f, 1.0);
}

TEST(ShrunkSplitGain, NoisySidesShrinkAndGuardsReportNone) {
    // Left mean -0.1 with squared sum 10 (var ~ 0.99): mostly noise.
    auto f = shrunk_split_gain(0, 20, 20, 20, -1, 10, 10, 10, 1, 10, 10, 10, 1.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(f.has_value());
    // phi = m^2 / (m^2 + var / k) = 0.01 / (0.01 + 0.099) ; factor 2phi - phi^2.
    double phi = 0.01 / (0.01 + 0.099);
    EXPECT_NEAR(*f, 2 * phi - phi * phi, 1e-12);

    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 7, -10, 10, 10, 4, 10, 10, 10, 3, 1, 0, 1, 1)) << "N < 8";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1, 0, 1, 0)) << "nu 0";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, -10, 0.5, 10, 10, 10, 19.5, 10, 10, 1, 0, 1, 1))
        << "left below mcw";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, 0, 10, 10, 10, 0, 10, 10, 10, 1, 0, 1, 1))
        << "no base gain";
}

TEST(SelfScoreBlendWeight, Examples) {
    // Root-sized balanced numeric split at depth 0 of 4: 0.25 * 0.25 + 0.0225.
    EXPECT_NEAR(self_score_blend_weight(0, 4, kind(0), 100, 100, 50, 50), 0.0625 + 0.0225, 1e-15);
    EXPECT_NEAR(self_score_blend_weight(0, 4, kind(3), 100, 100, 50, 50), 0.0625 + 0.11249999999999999,
                1e-15);
    // Deep, small, lopsided pair split is capped at 0.6.
    EXPECT_EQ(self_score_blend_weight(9, 4, kind(3), 1e-6, 100, 1e-6, 0), 0.6);
    // max_depth 0 counts as 1; H <= 0 uses bal 0.01.
    EXPECT_NEAR(self_score_blend_weight(0, 0, kind(0), 0, 0, 0, 0),
                std::min(0.25 + 0.25 * (1 - std::sqrt(1e-9)) + 0.2 * 0.99 + 0.0225, 0.6), 1e-15);
}

// ---- The full adjustment on a node's rows ---------------------------------

#include "grow/grow_fixtures.hpp"
#include "split/best_split.hpp"

namespace {

using namespace korvane::testing;

// A node of n rows, feature 0 with 16 bins; gradients carry `signal` times
// the sign of (bin > 7) plus unit noise.
struct AdjustCase {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    double G = 0, H = 0;
    SplitCandidate split;

    AdjustCase(uint64_t n, double signal, uint32_t seed)
        : data(random_columns(n, 2, 16, seed)), grad(normal_values(n, seed + 1)), hess(n, 1.0),
          rows(all_rows(n)) {
        for (uint64_t r = 0; r < n; ++r) {
            grad[r] += signal * (data.bin_indices[r] > 7 ? 1.0 : -1.0);
            G += grad[r];
            H += hess[r];
        }
        split = empty_split_candidate(0);
        split.bin = 7;
        split.gain = 5.0;
    }

    double adjust(bool adaptive, double g0, uint64_t depth = 0, uint64_t max_depth = 6,
                  double nu = 0.0, uint64_t n_rows = 0) {
        SplitCandidate c = split;
        c.gain = g0;
        std::span<const uint32_t> r(rows);
        if (n_rows) r = r.first(n_rows);
        const std::vector<uint64_t> cands = {0, 1};
        return adjust_split_gain(adaptive, data, grad, hess, r, r.size(), G, H, 1.0, 0.0, 1.0, H,
                                 0.0, nu, c, depth, max_depth, cands, cands.size(), 3, 0);
    }
};

}  // namespace

TEST(AdjustSplitGain, WorkedExamples) {
    AdjustCase c(400, 0.5, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool adaptive;
        double g0;
        double expected;
    } cases[] = {
        {"defaults keep a positive gain", false, 5.0, 5.0},
        {"defaults keep a small gain", false, 1e-9, 1e-9},
        {"defaults keep zero", false, 0.0, 0.0},
        {"defaults keep a negative gain", false, -2.0, -2.0},
        {"infinite gain", false, kInf, -kInf},
        {"NaN gain", false, nan, -kInf},
        {"negative infinite gain", false, -kInf, -kInf},
        {"adaptive infinite gain", true, kInf, -kInf},
        {"adaptive NaN gain", true, nan, -kInf},
    };
    for (const auto& k : cases) EXPECT_EQ(c.adjust(k.adaptive, k.g0), k.expected) << k.name;
}

TEST(AdjustSplitGain, AdaptiveMode) {
    AdjustCase c(400, 0.5, 2);
    // Balanced split at depth 0, pessimism off: the gain less the penalty.
    double HL = 0;
    for (uint32_t r : c.rows) HL += c.data.bin_indices[r] <= 7 ? 1.0 : 0.0;
    const double pen = split_complexity_penalty(0, 6, 400, 2, c.split, c.H, c.H, HL, c.H - HL, 0.0);
    ASSERT_GT(pen, 0.0);
    EXPECT_DOUBLE_EQ(c.adjust(true, 5.0), 5.0 - pen);
    // Known left sums are used instead of recounting.
    c.split.left_hess_sum = HL;
    c.split.left_grad_sum = 0.0;
    EXPECT_DOUBLE_EQ(c.adjust(true, 5.0), 5.0 - pen);
    // No penalty with max_depth 0.
    EXPECT_EQ(c.adjust(true, 5.0, 0, 0), 5.0);
    // A gain below the penalty stays non-positive.
    EXPECT_LE(c.adjust(true, pen / 2), 0.0);
    // Left child below min_child_weight: refused however large the gain.
    c.split.left_hess_sum = 0.5;
    EXPECT_EQ(c.adjust(true, 1e6), -kInf);
    // Standard mode does not check the children.
    EXPECT_EQ(c.adjust(false, 1e6), 1e6);
}

TEST(AdjustSplitGain, AdaptiveTinyNodeHasNoPenalty) {
    AdjustCase c(2, 0.5, 4);
    // Two rows, one on each side.
    c.data.bin_indices[0] = 3;
    c.data.bin_indices[1] = 12;
    c.G = c.grad[0] + c.grad[1];
    c.H = 2.0;
    SplitCandidate s = c.split;
    s.gain = 5.0;
    const std::vector<uint64_t> cands = {0};
    EXPECT_EQ(adjust_split_gain(true, c.data, c.grad, c.hess, c.rows, 2, c.G, c.H, 1.0, 0.0, 0.5,
                                c.H, 0.0, 0.0, s, 0, 6, cands, 1, 3, 0),
              5.0);
}

TEST(AdjustSplitGain, PessimismAndSignalShrinkOnlyLower) {
    AdjustCase noisy(2000, 0.05, 5);
    noisy.data.split_pessimism = 0.1;
    for (bool adaptive : {false, true}) {
        for (uint64_t depth : {0u, 3u}) {
            double g = noisy.adjust(adaptive, 5.0, depth);
            EXPECT_LT(g, 5.0) << adaptive << " depth " << depth;
        }
    }
    AdjustCase c(2000, 0.05, 6);
    EXPECT_LT(c.adjust(false, 5.0, 0, 6, 1.0), 5.0) << "signal shrinkage on noisy sides";
    EXPECT_EQ(c.adjust(false, 5.0, 0, 6, 1.0, 7), 5.0) << "below 8 rows no shrinkage";
}

TEST(AdjustSplitGain, SignalGateRefusesWhatPermutedGradientsMatch) {
    // Pure noise: a permutation of the gradients finds a split as good.
    AdjustCase noise(500, 0.0, 7);
    noise.data.signal_gate = 1.0;
    std::vector<double> sg(16), sh(16);
    std::vector<uint64_t> cands = {0, 1};
    SplitCandidate found = best_split_from_rows(noise.data, noise.grad, noise.hess, noise.rows,
                                                noise.G, noise.H, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0,
                                                cands, sg, sh, 1, {}, 0.0, false);
    ASSERT_GT(found.gain, 0.0);
    noise.data.signal_gate = 50.0;
    EXPECT_EQ(noise.adjust(false, found.gain), -kInf);
    EXPECT_EQ(noise.adjust(true, found.gain, 0, 0), -kInf);
    // A strong signal passes a gate of 1 unchanged.
    AdjustCase strong(500, 2.0, 8);
    strong.data.signal_gate = 1.0;
    EXPECT_EQ(strong.adjust(false, 300.0), 300.0);
    // Below 16 rows the gate does not run.
    EXPECT_EQ(noise.adjust(false, 0.5, 0, 6, 0.0, 15), 0.5);
}

TEST(AuditSplitHalves, OppositeContrastsCutByTheFullWeight) {
    // Build gradients so that the two hash halves disagree on the sign of
    // the split: left minus right values of opposite signs.
    AdjustCase c(400, 0.0, 9);
    c.data.split_pessimism = 0.1;
    const uint64_t depth = 1, seed = 3, node = 4;
    const uint64_t h = (depth * 0x94D049BB133111EBull) ^ seed ^ (node * 0xD2B74407B1CE6E93ull);
    for (uint32_t r : c.rows) {
        const uint64_t x = uint64_t{r} * 0xD6E8FD9D50D51735ull + h;
        const int half = static_cast<int>((x ^ (x >> 32)) & 1);
        const bool left = c.data.bin_indices[r] <= 7;
        c.grad[r] = (left == (half == 0)) ? 1.0 : -1.0;
    }
    const double w = std::min(2 * 0.1 + 0.2, 0.45);
    EXPECT_DOUBLE_EQ(audit_split_halves(c.data, c.grad, c.hess, c.rows, 400, c.split, 2.0, 1.0, 0.0,
                                        1.0, depth, seed, node),
                     2.0 * (1 - w));
    // Same-sign, equal contrasts: agree = 1, no cut.
    // Same-sign contrasts of nearly equal size: almost no cut.
    for (uint32_t r : c.rows) c.grad[r] = c.data.bin_indices[r] <= 7 ? 1.0 : -1.0;
    const double same = audit_split_halves(c.data, c.grad, c.hess, c.rows, 400, c.split, 2.0, 1.0,
                                           0.0, 1.0, depth, seed, node);
    EXPECT_LE(same, 2.0);
    EXPECT_GT(same, 2.0 * (1 - 0.05 * w));
    // Under 64 rows, or without pessimism: unchanged.
    c.data.split_pessimism = 0.0;
    EXPECT_EQ(audit_split_halves(c.data, c.grad, c.hess, c.rows, 400, c.split, 2.0, 1.0, 0.0, 1.0,
                                 depth, seed, node),
              2.0);
    c.data.split_pessimism = 0.1;
    EXPECT_EQ(audit_split_halves(c.data, c.grad, c.hess, c.rows, 63, c.split, 2.0, 1.0, 0.0, 1.0,
                                 depth, seed, node),
              2.0);
}
