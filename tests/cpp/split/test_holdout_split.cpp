#include "split/holdout_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "data/binned_fixture.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"

namespace korvane {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// One numeric feature of 8 bins (row r has bin r % 8) whose gradient drops
// at bin 4: a clear split at threshold 3.
struct StepData {
    BinnedData d;
    std::vector<double> g, h;
    std::vector<uint32_t> rows;
    double G = 0.0, H = 0.0;
};

StepData step_data(uint32_t n) {
    StepData s;
    s.d.n_rows = n;
    s.d.n_features = 1;
    s.d.n_raw_features = 1;
    s.d.bin_edges = {std::vector<double>(8, 0.0)};
    s.d.is_categorical = {false};
    for (uint32_t r = 0; r < n; ++r) {
        s.d.bin_indices.push_back(static_cast<uint16_t>(r % 8));
        s.g.push_back(r % 8 < 4 ? 1.0 + 0.01 * (r % 5) : -1.0 - 0.01 * (r % 3));
        s.h.push_back(1.0);
        s.rows.push_back(r);
    }
    testing::finish_binned(s.d, false);
    auto [G, H] = node_sums(s.g, s.h, s.rows);
    s.G = G;
    s.H = H;
    return s;
}

SplitCandidate threshold_split(uint64_t bin) {
    SplitCandidate c = empty_split_candidate(0);
    c.bin = bin;
    c.gain = 1.0;
    return c;
}

// The half rule, written out from its definition.
bool goes_to_b(uint32_t r, uint64_t seed) {
    uint64_t h = (uint64_t(r) * 0xD6E8FD9D50D51735ull) ^ seed;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return ((h ^ (h >> 33)) & 1u) == 1u;
}

TEST(HoldoutSplit, NoAuditBelow64Rows) {
    StepData s63 = step_data(63);
    EXPECT_FALSE(holdout_split_estimate(s63.d, s63.g, s63.h, s63.rows, s63.G, s63.H, 1.0, 0.0, 1.0,
                                        threshold_split(3), 5));
    StepData s64 = step_data(64);
    auto e = holdout_split_estimate(s64.d, s64.g, s64.h, s64.rows, s64.G, s64.H, 1.0, 0.0, 1.0,
                                    threshold_split(3), 5);
    size_t in_b = 0;
    for (uint32_t r : s64.rows) in_b += goes_to_b(r, 5);
    // 64 rows are enough unless a hash half falls under 24 rows.
    EXPECT_EQ(e.has_value(), in_b >= 24 && 64 - in_b >= 24);
}

TEST(HoldoutSplit, EstimatesAreFitAThenFitB) {
    StepData s = step_data(400);
    const uint64_t seed = 77;
    const SplitCandidate c = threshold_split(3);
    auto e = holdout_split_estimate(s.d, s.g, s.h, s.rows, s.G, s.H, 1.0, 0.0, 1.0, c, seed);
    ASSERT_TRUE(e.has_value());
    std::vector<uint32_t> a, b;
    for (uint32_t r : s.rows) (goes_to_b(r, seed) ? b : a).push_back(r);
    auto [GA, HA] = node_sums(s.g, s.h, a);
    const double GB = s.G - GA, HB = s.H - HA;
    EXPECT_EQ(e->first,
              holdout_split_gain(s.d, s.g, s.h, a, b, GA, HA, GB, HB, 1.0, 0.0, 1.0, c));
    EXPECT_EQ(e->second,
              holdout_split_gain(s.d, s.g, s.h, b, a, GB, HB, GA, HA, 1.0, 0.0, 1.0, c));
    EXPECT_NE(e->first, e->second);
    // A real step holds up on held-out rows; a split on noise does not.
    EXPECT_GT(e->first, 0.0);
    EXPECT_GT(e->second, 0.0);
}

TEST(HoldoutSplit, GainFormulaAndGuards) {
    StepData s = step_data(16);
    const SplitCandidate c = threshold_split(3);
    std::vector<uint32_t> fit{0, 1, 4, 5, 8, 12}, eval{2, 6, 7, 9};
    auto [Gf, Hf] = node_sums(s.g, s.h, fit);
    auto [Ge, He] = node_sums(s.g, s.h, eval);
    const double lambda = 0.5;
    double GL = 0, HL = 0, gl = 0, hl = 0;
    for (uint32_t r : fit)
        if (r % 8 <= 3) GL += s.g[r], HL += s.h[r];
    for (uint32_t r : eval)
        if (r % 8 <= 3) gl += s.g[r], hl += s.h[r];
    const double wp = -Gf / (Hf + lambda), wl = -GL / (lambda + HL), wr = -(Gf - GL) / (lambda + Hf - HL);
    const double gr = Ge - gl, hr = He - hl;
    const double expect = (Ge * wp + 0.5 * He * wp * wp) -
                          ((gl * wl + 0.5 * hl * wl * wl) + (gr * wr + 0.5 * hr * wr * wr));
    EXPECT_EQ(holdout_split_gain(s.d, s.g, s.h, fit, eval, Gf, Hf, Ge, He, lambda, 0.0, 1.0, c),
              expect);
    // Empty evaluation list, too little fit mass, a side under
    // min_child_weight, or an infinite leaf value (lambda + H = 0).
    EXPECT_EQ(holdout_split_gain(s.d, s.g, s.h, fit, {}, Gf, Hf, 0, 0, lambda, 0.0, 1.0, c), NEG_INF);
    EXPECT_EQ(holdout_split_gain(s.d, s.g, s.h, fit, eval, Gf, Hf, Ge, He, lambda, 0.0, 7.0, c), NEG_INF);
    EXPECT_EQ(holdout_split_gain(s.d, s.g, s.h, fit, eval, Gf, Hf, Ge, He, lambda, 0.0, 4.0, c), NEG_INF);
    std::vector<double> zero_h(16, 0.0);
    EXPECT_EQ(holdout_split_gain(s.d, s.g, zero_h, fit, eval, Gf, 0.0, Ge, 0.0, 0.0, 0.0, 0.0, c), NEG_INF);
}

TEST(SplitGainOnRows, MissingPenaltyAndMasks) {
    // Bins: 0, 1, 2, missing, repeated.
    BinnedData d;
    d.n_rows = 40;
    d.n_features = 1;
    d.n_raw_features = 1;
    d.bin_edges = {std::vector<double>(3, 0.0)};
    d.is_categorical = {false};
    std::vector<double> g, h;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 40; ++r) {
        uint16_t b = r % 4 == 3 ? MISSING_BIN : uint16_t(r % 4);
        d.bin_indices.push_back(b);
        g.push_back(b == 0 ? -2.0 : 1.0);
        h.push_back(1.0);
        rows.push_back(r);
    }
    testing::finish_binned(d, false);
    auto [G, H] = node_sums(g, h, rows);
    const double lambda = 1.0;
    // Threshold 0, missing right: left = bin 0 (10 rows, G -20).
    double got = split_gain_on_rows(d, g, h, rows, 0, G, H, lambda, 0.0, 1.0, 0.0, 0, false, false, {});
    double expect = newton_gain(G, H, -20.0, 10.0, G + 20.0, H - 10.0, lambda, 0.0, 0.0) -
                    0.5 * std::log(H + 1.0);
    EXPECT_EQ(got, expect);
    // The same partition as a categorical mask {0}; a bin past the mask goes right.
    std::vector<uint64_t> mask{1};
    EXPECT_EQ(split_gain_on_rows(d, g, h, rows, 0, G, H, lambda, 0.0, 1.0, 0.0, 0, false, true, mask),
              expect);
    // Without missing rows in the node: no penalty.
    std::vector<uint32_t> present;
    for (uint32_t r : rows)
        if (r % 4 != 3) present.push_back(r);
    auto [Gp, Hp] = node_sums(g, h, present);
    EXPECT_EQ(split_gain_on_rows(d, g, h, present, 0, Gp, Hp, lambda, 0.0, 1.0, 0.0, 0, true, false, {}),
              newton_gain(Gp, Hp, -20.0, 10.0, Gp + 20.0, Hp - 10.0, lambda, 0.0, 0.0));
    // Only missing rows: no penalty either, and the split has an empty side.
    std::vector<uint32_t> missing{3, 7, 11, 15};
    EXPECT_EQ(split_gain_on_rows(d, g, h, missing, 0, 4.0, 4.0, lambda, 0.0, 1.0, 0.0, 0, true, false, {}),
              NEG_INF);
    // Fewer than 2 rows, or too little mass.
    EXPECT_EQ(split_gain_on_rows(d, g, h, {rows.data(), 1}, 0, 1, 1, lambda, 0, 0, 0, 0, true, false, {}),
              NEG_INF);
    EXPECT_EQ(split_gain_on_rows(d, g, h, rows, 0, G, H, lambda, 0.0, 50.0, 0.0, 0, true, false, {}),
              NEG_INF);
    // Pessimism shrinks a positive gain with n_points = 3 - 1.
    d.split_pessimism = 0.5;
    double shrunk = split_gain_on_rows(d, g, h, present, 0, Gp, Hp, lambda, 0.0, 1.0, 0.0, 0, true, false, {});
    double raw = newton_gain(Gp, Hp, -20.0, 10.0, Gp + 20.0, Hp - 10.0, lambda, 0.0, 0.0);
    EXPECT_EQ(shrunk, pessimism_shrink(raw, 10.0, Hp - 10.0, Hp, lambda, pessimism_strength(0.5, 1, 2)));
}

}  // namespace
}  // namespace korvane
