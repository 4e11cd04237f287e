#include "multiclass/multi_random_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "numeric/class_newton.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::every_row;
using testing::HistFixture;
using testing::multi_columns;

const MultiSplitSettings kSettings{1.0, 0.0, 1e-6, 0.0, 1.0, 0.0};

SplitCandidate search(const BinnedData& d, const ClassRowsFixture& fx, std::span<const uint64_t> features,
                      uint64_t seed, uint64_t node = 0, MultiSplitSettings s = kSettings) {
    const std::vector<uint32_t> rows = every_row(fx.n);
    std::vector<double> g, h;
    fx.node_sums(rows, g, h);
    HistFixture hist(fx.k, 8);
    return random_split_multi(d, fx.view(), s, RandomSplitNode{rows, g, h, 1, node}, features, hist.view(), seed);
}

// The summed per-class Newton gain of sending `left` rows left.
double reference_gain(const ClassRowsFixture& fx, const std::vector<bool>& left, double lambda) {
    double gain = 0.0;
    for (uint64_t c = 0; c < fx.k; ++c) {
        double GL = 0, HL = 0, G = 0, H = 0;
        for (uint64_t r = 0; r < fx.n; ++r) {
            G += fx.grad[c * fx.n + r];
            H += fx.hess[c * fx.n + r];
            if (left[r]) {
                GL += fx.grad[c * fx.n + r];
                HL += fx.hess[c * fx.n + r];
            }
        }
        const double GR = G - GL, HR = H - HL;
        gain += GL * GL / (lambda + HL) + GR * GR / (lambda + HR) - G * G / (lambda + H);
    }
    return 0.5 * gain;
}

// A categorical column whose rows sit in two bins: the only cut sends the
// bin of the smaller projected mean left, with the missing rows.
TEST(MultiRandomSplit, TwoCategoriesGiveTheFirstSortedOne) {
    const uint64_t n = 30;
    const ClassRowsFixture fx(3, n, 6);
    std::vector<uint16_t> col(n);
    for (uint64_t r = 0; r < n; ++r) col[r] = r % 5 == 0 ? MISSING_BIN : (r % 2 ? 1 : 3);
    const BinnedData d = multi_columns({col}, {5}, {true});
    const std::vector<uint64_t> features{0};
    const SplitCandidate c = search(d, fx, features, 12);
    ASSERT_TRUE(std::isfinite(c.gain));
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_TRUE(c.missing_goes_left);
    // The smoothed projected means of bins 1 and 3.
    std::vector<double> g, h;
    fx.node_sums(every_row(n), g, h);
    const std::vector<double> dir = newton_direction_diag(g, h, 1.0);
    double key[4] = {0, 0, 0, 0}, den[4] = {0, 0, 0, 0}, gn_proj = 0, hn = 0;
    for (uint64_t r = 0; r < n; ++r) {
        if (col[r] == MISSING_BIN) continue;
        for (uint64_t k = 0; k < 3; ++k) {
            key[col[r]] += dir[k] * fx.grad[k * n + r];
            den[col[r]] += fx.hess[k * n + r];
            gn_proj += dir[k] * fx.grad[k * n + r];
            hn += fx.hess[k * n + r];
        }
    }
    const double t = gn_proj / hn;
    const double k1 = (key[1] + t) / (den[1] + 1.0), k3 = (key[3] + t) / (den[3] + 1.0);
    const uint64_t first = k3 < k1 ? 3 : 1;
    ASSERT_EQ(c.cat_left_mask.size(), 1u);
    EXPECT_EQ(c.cat_left_mask[0], uint64_t{1} << first);
    std::vector<bool> left(n);
    for (uint64_t r = 0; r < n; ++r) left[r] = col[r] == MISSING_BIN || col[r] == first;
    double H = 0;
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t k = 0; k < 3; ++k) H += fx.hess[k * n + r];
    // Missing rows split the node's mass, so the missing charge applies.
    EXPECT_NEAR(c.gain, reference_gain(fx, left, 1.0) - 0.5 * std::log(1.0 + H), 1e-9);
}

// All non-missing rows in bin 3: the thresholds are bins 2 and 3, the
// missing rows forming the other side.
TEST(MultiRandomSplit, MassInOneBinGivesThresholdsAroundIt) {
    const uint64_t n = 24;
    const ClassRowsFixture fx(2, n, 9);
    std::vector<uint16_t> col(n);
    for (uint64_t r = 0; r < n; ++r) col[r] = r % 3 == 0 ? MISSING_BIN : 3;
    const BinnedData d = multi_columns({col}, {6}, {false});
    const std::vector<uint64_t> features{0};
    for (uint64_t seed = 0; seed < 8; ++seed) {
        const SplitCandidate c = search(d, fx, features, seed);
        ASSERT_TRUE(std::isfinite(c.gain)) << seed;
        EXPECT_TRUE(c.bin == 2 || c.bin == 3) << seed;
        // Bin 2 puts the present rows right (missing left); bin 3 puts them left.
        EXPECT_EQ(c.missing_goes_left, c.bin == 2) << seed;
    }
}

TEST(MultiRandomSplit, NumericGainIsTheClassSum) {
    const uint64_t n = 64;
    const ClassRowsFixture fx(4, n, 3);
    std::vector<uint16_t> col(n);
    for (uint64_t r = 0; r < n; ++r) col[r] = static_cast<uint16_t>((r * 7) % 8);
    const BinnedData d = multi_columns({col}, {8}, {false});
    const std::vector<uint64_t> features{0};
    const SplitCandidate c = search(d, fx, features, 5);
    ASSERT_TRUE(std::isfinite(c.gain));
    std::vector<bool> left(n);
    for (uint64_t r = 0; r < n; ++r) left[r] = col[r] <= c.bin;
    EXPECT_NEAR(c.gain, reference_gain(fx, left, 1.0), 1e-9);
    // gamma comes off every candidate.
    MultiSplitSettings s = kSettings;
    s.gamma = 1e-3;
    const SplitCandidate g = search(d, fx, features, 5, 0, s);
    EXPECT_EQ(g.bin, c.bin);
    EXPECT_NEAR(g.gain, c.gain - 1e-3, 1e-12);
}

TEST(MultiRandomSplit, NoFeaturesNoCandidate) {
    const ClassRowsFixture fx(3, 10, 1);
    const BinnedData d = multi_columns({std::vector<uint16_t>(10, 0)}, {4}, {false});
    EXPECT_EQ(search(d, fx, {}, 1).gain, -std::numeric_limits<double>::infinity());
    // A column with every row in one bin has no usable threshold.
    const std::vector<uint64_t> features{0};
    EXPECT_EQ(search(d, fx, features, 1).gain, -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace korvane
