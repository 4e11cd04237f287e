#include "features/ltso_candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/virtual_column.hpp"
#include "features/ltso_fixture.hpp"

namespace korvane {
namespace {

using testing_ltso::ScopedEnv;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

uint64_t count_kind(const std::vector<LtsoCandidate>& cands, std::size_t tag) {
    uint64_t n = 0;
    for (const LtsoCandidate& c : cands) n += c.def.index() == tag;
    return n;
}

constexpr std::size_t kRatio = 1, kDiff = 2, kHingePos = 4, kGatedAbove = 6, kCatMeanBy = 8, kWalsh2 = 14,
                      kWalsh3 = 15;

TEST(LtsoCandidates, FinitePearson) {
    EXPECT_DOUBLE_EQ(finite_pearson(std::vector<double>{1, 2, 3, NaN}, std::vector<double>{2, 4, 6, 1}), 1.0);
    EXPECT_NEAR(finite_pearson(std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1, 9}), -1.0, 1e-12);
    EXPECT_EQ(finite_pearson(std::vector<double>{1, NaN}, std::vector<double>{1, 2}), 0.0);  // one row
    EXPECT_EQ(finite_pearson(std::vector<double>{5, 5, 5}, std::vector<double>{1, 2, 3}), 0.0);  // constant
}

TEST(LtsoCandidates, StumpNeedsThirtyTwoPairsAndSixteenASide) {
    // A step at position 16 of 32 distinct values: exactly one allowed cut.
    std::vector<double> x, r;
    for (int i = 0; i < 32; ++i) x.push_back(i), r.push_back(i < 16 ? -1.0 : 1.0);
    EXPECT_EQ(best_stump_threshold(x, r), 15.5);
    // A step at 3 still cuts at 16/16 (no cut with fewer than 16 a side).
    for (int i = 0; i < 32; ++i) r[i] = i < 3 ? -5.0 : 0.1;
    EXPECT_EQ(best_stump_threshold(x, r), 15.5);
    // 31 joint-finite rows: no threshold.
    std::vector<double> x31 = x;
    x31[7] = NaN;
    EXPECT_EQ(best_stump_threshold(x31, r), std::nullopt);
    // Never between equal x values: the step sits inside a run of 20 equal
    // values, so the best allowed cut is the first one after the run.
    std::vector<double> xe(40, 1.0), re(40, 1.0);
    for (int i = 0; i < 40; ++i) {
        if (i >= 20) xe[i] = i;
        if (i < 16) re[i] = -1.0;
    }
    EXPECT_EQ(best_stump_threshold(xe, re), 10.5);
    // A residual of zeros: no cut beats 0.
    EXPECT_EQ(best_stump_threshold(x, std::vector<double>(32, 0.0)), std::nullopt);
}

TEST(LtsoCandidates, RankingOrderAndRatioFloor) {
    // Variances 1, 4, 4 (and a column with one finite value ranking last):
    // the two equal ones keep their list order.
    const RawColumns cols = {{-1, 1, -1, 1}, {-2, 2, -2, 2}, {2, -2, 2, -2}, {NaN, 3, NaN, NaN}};
    const std::vector<uint64_t> numeric = {0, 1, 2, 3};
    LtsoConfig config;
    const std::vector<double> r(4, 0.0);
    const WalshSwitches off{false, 32, 16};
    const auto cands = build_ltso_candidates(cols, numeric, {}, r, config, nullptr, false, off);
    // No stump below 32 rows: only ratios and differences, S = [1, 2, 0, 3].
    ASSERT_EQ(cands.size(), 12u);
    const auto& first = std::get<vf::Ratio>(cands[0].def);
    EXPECT_EQ(first.i, 1u);
    EXPECT_EQ(first.j, 2u);
    EXPECT_DOUBLE_EQ(first.eps_floor, 0.002);  // 0.001 x sigma 2
    EXPECT_EQ(std::get<vf::Diff>(cands[1].def).j, 2u);
    const auto& to_single = std::get<vf::Ratio>(cands[10].def);  // (0, 3): 3 has one finite value
    EXPECT_EQ(to_single.i, 0u);
    EXPECT_EQ(to_single.j, 3u);
    EXPECT_DOUBLE_EQ(to_single.eps_floor, 0.001);
    // top_k keeps the highest-variance features only.
    config.top_k = 2;
    EXPECT_EQ(build_ltso_candidates(cols, numeric, {}, r, config, nullptr, false, off).size(), 2u);
    config.top_k = 0;
    EXPECT_TRUE(build_ltso_candidates(cols, numeric, {}, r, config, nullptr, false, off).empty());
}

TEST(LtsoCandidates, KindsOrderAndClipping) {
    const auto p = testing_ltso::planted_difference(200, 3, 7);
    const std::vector<uint64_t> numeric = {0, 1, 2};
    const RawColumns eval = testing_ltso::planted_difference(50, 3, 8).columns;
    const auto cands = build_ltso_candidates(p.columns, numeric, {}, p.r, LtsoConfig{}, &eval, false, WalshSwitches{});
    ASSERT_FALSE(cands.empty());
    // Per feature: its hinges, then ratio/diff with later features; gated values after all of them.
    EXPECT_EQ(cands[0].def.index(), kHingePos);
    uint64_t first_gated = cands.size(), last_pairwise = 0;
    for (uint64_t k = 0; k < cands.size(); ++k) {
        const std::size_t tag = cands[k].def.index();
        if (tag == kGatedAbove) first_gated = std::min(first_gated, k);
        if (tag == kRatio || tag == kDiff) last_pairwise = k;
        ASSERT_TRUE(cands[k].eval_column.has_value());
        EXPECT_EQ(cands[k].eval_column->size(), 50u);
    }
    EXPECT_LT(last_pairwise, first_gated);
    EXPECT_EQ(count_kind(cands, kRatio), 3u);
    EXPECT_EQ(count_kind(cands, kGatedAbove), 3u * 2u);  // every feature has a stump
    // Clipped kinds are clamped to their quantiles; a difference is not.
    for (const LtsoCandidate& c : cands) {
        const std::vector<double> raw = compute_virtual_column(c.def, p.columns);
        if (c.def.index() == kDiff) {
            EXPECT_EQ(c.train_column, raw);
        } else if (c.def.index() == kRatio) {
            EXPECT_EQ(c.train_column, clip_column_to_quantiles(raw));
        }
    }
}

TEST(LtsoCandidates, SignProducts) {
    const auto p = testing_ltso::planted_difference(300, 4, 11);
    const std::vector<uint64_t> numeric = {0, 1, 2, 3};
    const auto walsh = [&](WalshSwitches sw, std::vector<uint64_t> feats) {
        return build_ltso_candidates(p.columns, feats, {}, p.r, LtsoConfig{}, nullptr, true, sw);
    };
    // Walsh-only with sign products off: nothing at all.
    EXPECT_TRUE(walsh({false, 32, 16}, numeric).empty());
    // Four columns: at most 6 pairs; the beam caps them.
    const auto all = walsh({true, 32, 16}, numeric);
    EXPECT_LE(count_kind(all, kWalsh2), 6u);
    EXPECT_EQ(count_kind(all, kHingePos) + count_kind(all, kRatio), 0u);
    EXPECT_EQ(count_kind(walsh({true, 1, 16}, numeric), kWalsh2), 1u);
    EXPECT_EQ(count_kind(walsh({true, 32, 0}, numeric), kWalsh3), 0u);
    // Three columns: every kept pair reaches the one triple, which appears once.
    const auto three = walsh({true, 32, 16}, {0, 1, 2});
    EXPECT_GE(count_kind(three, kWalsh2), 2u);
    EXPECT_EQ(count_kind(three, kWalsh3), 1u);
    // Two columns: one pair at most, no triple.
    const auto two = walsh({true, 32, 16}, {0, 1});
    EXPECT_LE(count_kind(two, kWalsh2), 1u);
    EXPECT_EQ(count_kind(two, kWalsh3), 0u);
}

TEST(LtsoCandidates, SignColumnFallsBackToTheMedian) {
    // 31 rows: no stump threshold; the median (the 16th value) takes over.
    RawColumns cols = {std::vector<double>(31), std::vector<double>(31, NaN)};
    std::vector<double> r(31);
    for (int i = 0; i < 31; ++i) cols[0][i] = 30 - i, r[i] = i;
    const std::vector<uint64_t> feats = {0, 1};
    uint64_t pos = 0;
    const auto col = next_median_sign_candidate(feats, pos, cols, r);
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->threshold, 15.0);
    EXPECT_EQ(col->signs[0], 1.0);
    EXPECT_EQ(col->signs[15], -1.0);
    // Column 1 has no finite values: skipped, and the walk ends.
    EXPECT_EQ(next_median_sign_candidate(feats, pos, cols, r), std::nullopt);
    EXPECT_EQ(pos, 2u);
}

TEST(LtsoCandidates, CategoryStatisticsAndLevelLimit) {
    struct Case { uint64_t levels; uint64_t want; };
    const Case cases[] = {{1, 0}, {2, 3}, {128, 3}, {129, 0}};
    for (const Case& c : cases) {
        const uint64_t n = 258;
        RawColumns cols = {std::vector<double>(n), std::vector<double>(n)};
        std::vector<double> r(n);
        for (uint64_t i = 0; i < n; ++i) {
            cols[0][i] = static_cast<double>(i % 7);
            cols[1][i] = static_cast<double>(i % c.levels);
            r[i] = cols[0][i];
        }
        const auto cands = build_ltso_candidates(cols, std::vector<uint64_t>{0}, std::vector<uint64_t>{1}, r,
                                                 LtsoConfig{}, nullptr, false, WalshSwitches{});
        uint64_t stats = 0;
        for (const LtsoCandidate& k : cands) stats += k.def.index() >= kCatMeanBy && k.def.index() <= kCatMeanBy + 2;
        EXPECT_EQ(stats, c.want) << c.levels << " levels";
    }
    // Smoothed per-level means: (w mu + n_l m_l) / (n_l + w).
    RawColumns cols = {{1, 3, 5, 7}, {0, 0, 1, 1}};
    const auto cands = build_ltso_candidates(cols, std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
                                             std::vector<double>(4, 0.0), LtsoConfig{}, nullptr, false,
                                             WalshSwitches{});
    ASSERT_EQ(cands.size(), 3u);
    const auto& mean = std::get<vf::CatMeanBy>(cands[0].def);
    EXPECT_EQ(mean.levels, (std::vector<double>{0, 1}));
    EXPECT_DOUBLE_EQ(mean.values[0], (10 * 4.0 + 2 * 2.0) / 12);
    EXPECT_DOUBLE_EQ(mean.default_value, 4.0);
    const auto& sd = std::get<vf::CatStdBy>(cands[2].def);
    EXPECT_DOUBLE_EQ(sd.values[1], (10 * std::sqrt(5.0) + 2 * 1.0) / 12);
}

TEST(LtsoCandidates, WalshSwitchesFromEnvironment) {
    {
        ScopedEnv a("KORVANE_LTSO_WALSH_PAIR_BEAM", "0"), b("KORVANE_LTSO_WALSH_TRIPLE_BEAM", "0"),
            c("KORVANE_LTSO_WALSH", "Off");
        const WalshSwitches s = walsh_switches_from_env();
        EXPECT_EQ(s.pair_beam, 1u);
        EXPECT_EQ(s.triple_beam, 0u);
        EXPECT_FALSE(s.enabled);
    }
    {
        ScopedEnv a("KORVANE_LTSO_WALSH_PAIR_BEAM", "-3"), c("KORVANE_LTSO_WALSH", "");
        const WalshSwitches s = walsh_switches_from_env();
        EXPECT_EQ(s.pair_beam, 32u);
        EXPECT_EQ(s.triple_beam, 16u);
        EXPECT_TRUE(s.enabled);
    }
}

}  // namespace
}  // namespace korvane
