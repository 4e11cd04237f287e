#include "split/split_gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace korvane;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The partition most cases use: G = -4, H = 10 split into (-6, 4) | (2, 6).
PartitionSums base_sums() {
    PartitionSums ps;
    ps.G = -4.0;
    ps.H = 10.0;
    ps.GL = -6.0;
    ps.HL = 4.0;
    ps.GR = 2.0;
    ps.HR = 6.0;
    return ps;
}

SplitScoreSettings base_settings() {
    SplitScoreSettings st;
    st.lambda_reg = 1.0;
    st.gamma = 0.1;
    st.n_features = 10;
    st.n_raw_features = 10;
    st.seed = 42;
    return st;
}

SplitSite site_of(uint64_t feature, uint64_t n_points) {
    SplitSite s;
    s.feature = feature;
    s.n_points = n_points;
    return s;
}

struct ScoreCase {
    std::string name;
    SplitScoreSettings settings;
    PartitionSums sums;
    SplitSite site;
    double expected;
};

// Expected values were worked out by hand from the formulas, in the same
// operation order (children first, then parent, then 0.5, then gamma, ...).
std::vector<ScoreCase> score_cases() {
    std::vector<ScoreCase> cases;
    {
        // (36/5 + 4/7 - 16/11) * 0.5 - 0.1
        cases.push_back({"newton_identity", base_settings(), base_sums(), site_of(3, 31),
                         3.0584415584415585});
    }
    {
        // l1 = 1: T(-6) = -5, T(2) = 1, T(-4) = -3.
        auto st = base_settings();
        st.l1_reg = 1.0;
        cases.push_back({"newton_l1", st, base_sums(), site_of(3, 31), 2.0623376623376624});
    }
    {
        // l1 = 2.5: the right side (|2| <= 2.5) contributes nothing.
        auto st = base_settings();
        st.l1_reg = 2.5;
        cases.push_back({"newton_l1_side_zeroed", st, base_sums(), site_of(3, 31),
                         1.0227272727272727});
    }
    {
        // gain_penalty 2: minus (0.5*2) * (1/5 + 1/7 - 1/11).
        auto st = base_settings();
        st.gain_penalty = 2.0;
        cases.push_back({"variance_penalty", st, base_sums(), site_of(3, 31),
                         2.8064935064935064});
    }
    {
        // p = 0.5 over 10 features x 31 points: P = 0.5 ln 310, m = 4.
        auto st = base_settings();
        st.split_pessimism = 0.5;
        cases.push_back({"pessimism", st, base_sums(), site_of(3, 31), 1.4198667983635938});
    }
    {
        // p > 0 with an empty left child: m = 0, the gain becomes -D * P.
        auto st = base_settings();
        st.gamma = 0.0;
        st.split_pessimism = 0.5;
        PartitionSums ps{-4.0, 10.0, -3.0, 0.0, -1.0, 10.0};
        cases.push_back({"pessimism_empty_child", st, ps, site_of(3, 31), -1.4341430743697978});
    }
    {
        // Audit a = 0.3 with 5 cuts, after the pessimism step.
        auto st = base_settings();
        st.split_pessimism = 0.5;
        st.cat_audit_strength = 0.3;
        auto site = site_of(3, 31);
        site.audit = true;
        site.n_cuts = 5;
        cases.push_back({"audit_after_pessimism", st, base_sums(), site, 1.2061132924235762});
    }
    {
        // The audit strength is ignored by numeric scans.
        auto st = base_settings();
        st.split_pessimism = 0.5;
        st.cat_audit_strength = 0.3;
        cases.push_back({"audit_numeric_skipped", st, base_sums(), site_of(3, 31),
                         1.4198667983635938});
    }
    {
        // Contrast s = 0.2 on a raw feature: no derived-feature factor.
        auto st = base_settings();
        st.split_contrast_penalty = 0.2;
        cases.push_back({"contrast_raw", st, base_sums(), site_of(3, 31), 2.513405473426894});
    }
    {
        // A penalty above the squared contrast zeroes the gain.
        auto st = base_settings();
        st.split_contrast_penalty = 5.0;
        cases.push_back({"contrast_rejects", st, base_sums(), site_of(3, 31), 0.0});
    }
    {
        // Derived feature 7 of 10 with 4 raw: K = 12, L = ln 6, s2 = 0.02.
        auto st = base_settings();
        st.split_contrast_penalty = 0.2;
        st.n_raw_features = 4;
        cases.push_back({"contrast_derived", st, base_sums(), site_of(7, 31), 2.491088318014465});
    }
    {
        // One raw feature: K = 2, L = ln 2 < 1, so the factor is m / (m + s2).
        auto st = base_settings();
        st.split_contrast_penalty = 0.2;
        st.n_raw_features = 1;
        cases.push_back({"contrast_derived_one_raw", st, base_sums(), site_of(7, 31),
                         2.5009009685839745});
    }
    {
        // Missing mass: H = 10, Hm = 2 subtracts 0.5 ln 11.
        auto site = site_of(3, 31);
        site.missing_penalty = missing_mass_penalty(10.0, 2.0);
        cases.push_back({"missing_mass", base_settings(), base_sums(), site,
                         3.0584415584415585 - 1.1989476363991853});
    }
    {
        // Noise rho = 0.5 at feature 3, seed 42, bin 7, missing right:
        // split_noise = -0.9103162233727493.
        auto st = base_settings();
        st.random_strength = 0.5;
        auto site = site_of(3, 31);
        site.noise_base = split_noise_base(3, 42);
        site.k = 7;
        site.missing_left = false;
        cases.push_back({"noise", st, base_sums(), site, 1.666367073998166});
    }
    {
        // Noise leaves a non-positive gain alone.
        auto st = base_settings();
        st.random_strength = 0.5;
        st.gamma = 10.0;
        auto site = site_of(3, 31);
        site.noise_base = split_noise_base(3, 42);
        cases.push_back({"noise_negative_untouched", st, base_sums(), site,
                         3.0584415584415585 + 0.1 - 10.0});
    }
    {
        // Every step, in order: variance 0.5, pessimism 0.5, audit 0.3 with
        // 5 cuts, contrast 0.05 on derived feature 8 (6 raw), missing 0.1,
        // noise 0.5 at bin 7 missing right.
        auto st = base_settings();
        st.gain_penalty = 0.5;
        st.split_pessimism = 0.5;
        st.cat_audit_strength = 0.3;
        st.split_contrast_penalty = 0.05;
        st.n_raw_features = 6;
        st.random_strength = 0.5;
        auto site = site_of(8, 31);
        site.audit = true;
        site.n_cuts = 5;
        site.missing_penalty = 0.1;
        site.noise_base = split_noise_base(8, 42);
        site.k = 7;
        site.missing_left = false;
        cases.push_back({"all_steps", st, base_sums(), site, 0.8071276543109218});
    }
    return cases;
}

}  // namespace

TEST(SplitGain, SplitScoreWorkedExamples) {
    for (const auto& c : score_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(split_score(c.settings, c.sums, c.site), c.expected);
    }
}

TEST(SplitGain, SoftThreshold) {
    EXPECT_EQ(soft_threshold(3.0, 1.0), 2.0);
    EXPECT_EQ(soft_threshold(-3.0, 1.0), -2.0);
    EXPECT_EQ(soft_threshold(1.0, 1.0), 0.0);
    EXPECT_EQ(soft_threshold(-0.5, 1.0), 0.0);
    // l1 <= 0 means no threshold step at all.
    EXPECT_EQ(threshold_grad(0.25, 0.0), 0.25);
    EXPECT_EQ(threshold_grad(0.25, -1.0), 0.25);
    EXPECT_EQ(threshold_grad(0.25, 1.0), 0.0);
}

TEST(SplitGain, ZeroDenominatorIsNotFinite) {
    // lambda 0 and an empty side: the unguarded division yields a score the
    // caller must discard.
    auto st = base_settings();
    st.lambda_reg = 0.0;
    PartitionSums ps{-4.0, 10.0, -4.0, 0.0, 0.0, 10.0};
    EXPECT_FALSE(std::isfinite(split_score(st, ps, site_of(0, 5))));
}

TEST(SplitGain, ShrinksPassNonPositiveAndInfiniteGainsUnchanged) {
    for (double g : {0.0, -1.5, kInf, -kInf}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(pessimism_shrink(g, 4.0, 6.0, 10.0, 1.0, 2.0), g);
        EXPECT_EQ(contrast_penalised_gain(0.2, 0.0, 10, 4, 7, 31, g, -6.0, 4.0, 2.0, 6.0, 1.0, 0.0),
                  g);
        if (!(g > 0.0)) {
            EXPECT_EQ(apply_split_noise(g, 0.5, 123, 4, true), g);
        }
    }
    // NaN passes through as well (and is discarded later).
    EXPECT_TRUE(std::isnan(pessimism_shrink(kNaN, 4.0, 6.0, 10.0, 1.0, 2.0)));
}

TEST(SplitGain, ContrastWithEqualChildValuesIsZero) {
    // wL = wR = 0.4: a positive gain turns into exactly 0.
    EXPECT_EQ(contrast_penalised_gain(0.2, 0.0, 10, 10, 3, 31, 1.0, -2.0, 4.0, -2.0, 4.0, 1.0, 0.0),
              0.0);
    // s <= 0 turns the step off.
    EXPECT_EQ(contrast_penalised_gain(0.0, 0.0, 10, 10, 3, 31, 1.0, -2.0, 4.0, -2.0, 4.0, 1.0, 0.0),
              1.0);
}

TEST(SplitGain, ContrastReadsSettingsFromData) {
    BinnedData data;
    data.n_features = 10;
    data.n_raw_features = 4;
    data.split_contrast_penalty = 0.2;
    EXPECT_DOUBLE_EQ(
        contrast_penalised_gain(data, 7, 31, 3.0584415584415585, -6.0, 4.0, 2.0, 6.0, 1.0, 0.0),
        2.491088318014465);
    data.split_pessimism = 0.7;
    data.cat_audit_strength = 0.3;
    auto st = split_score_settings(data, 1.0, 0.5, 0.1, 0.2, 0.3, 9);
    EXPECT_EQ(st.split_pessimism, 0.7);
    EXPECT_EQ(st.cat_audit_strength, 0.3);
    EXPECT_EQ(st.split_contrast_penalty, 0.2);
    EXPECT_EQ(st.n_features, 10u);
    EXPECT_EQ(st.n_raw_features, 4u);
    EXPECT_EQ(st.l1_reg, 0.5);
    EXPECT_EQ(st.seed, 9u);
}

TEST(SplitGain, MissingMassPenalty) {
    EXPECT_DOUBLE_EQ(missing_mass_penalty(10.0, 2.0), 0.5 * std::log(11.0));
    EXPECT_EQ(missing_mass_penalty(10.0, 0.0), 0.0);
    EXPECT_EQ(missing_mass_penalty(10.0, 1e-12), 0.0);
    // All of the node's mass is missing: nothing to separate it from.
    EXPECT_EQ(missing_mass_penalty(2.0, 2.0), 0.0);
}

TEST(SplitGain, NoiseIsBoundedAndDeterministic) {
    EXPECT_EQ(split_noise(0), 0.0);
    EXPECT_EQ(split_noise_base(3, 42), 0x13eb246dd6e9cd19ull);
    const double rho = 0.25;
    for (uint64_t k = 0; k < 2000; ++k) {
        for (bool left : {true, false}) {
            double n = split_noise(k * 0x9E3779B97F4A7C15ull);
            ASSERT_GE(n, -1.0);
            ASSERT_LT(n, 1.0);
            double g = apply_split_noise(2.0, rho, split_noise_base(5, 7), k, left);
            ASSERT_GE(g, 2.0 * (1.0 - rho));
            ASSERT_LT(g, 2.0 * (1.0 + rho));
            ASSERT_EQ(g, apply_split_noise(2.0, rho, split_noise_base(5, 7), k, left));
        }
    }
    // The two directions at one threshold get different draws.
    EXPECT_NE(apply_split_noise(2.0, rho, split_noise_base(5, 7), 3, true),
              apply_split_noise(2.0, rho, split_noise_base(5, 7), 3, false));
    EXPECT_EQ(apply_split_noise(2.0, 0.0, 99, 3, true), 2.0);
}

TEST(NeighbourSmoothing, BlendsWithNextThreshold) {
    // Scores 1, 3, 2 settle as 1.0, 2.75 and 1.84: threshold 1 wins.
    NeighbourSmoothing sm;
    sm.offer(true, 1.0, 0, -1.0, 1.0);
    sm.offer(true, 3.0, 1, -2.0, 2.0);
    sm.offer(true, 2.0, 2, -3.0, 3.0);
    SplitCandidate c = sm.finish(4);
    EXPECT_EQ(c.feature, 4u);
    EXPECT_EQ(c.bin, 1u);
    EXPECT_EQ(c.gain, 2.75);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.left_grad_sum, -2.0);
    EXPECT_EQ(c.left_hess_sum, 2.0);
}

TEST(NeighbourSmoothing, LastCandidateAndSingles) {
    {
        NeighbourSmoothing sm;
        sm.offer(false, 2.0, 5, -1.0, 1.0);
        SplitCandidate c = sm.finish(0);
        EXPECT_EQ(c.gain, 0.92 * 2.0);
        EXPECT_EQ(c.bin, 5u);
        EXPECT_FALSE(c.missing_goes_left);
    }
    {
        // A negative best is still returned; the caller decides.
        NeighbourSmoothing sm;
        sm.offer(true, -0.5, 2, -1.0, 1.0);
        EXPECT_EQ(sm.finish(0).gain, -0.5);
    }
    {
        // A positive score followed by a non-positive one keeps 0.75 of it.
        NeighbourSmoothing sm;
        sm.offer(true, 4.0, 0, 0.0, 0.0);
        sm.offer(true, -1.0, 1, 0.0, 0.0);
        SplitCandidate c = sm.finish(0);
        EXPECT_EQ(c.gain, 3.0);
        EXPECT_EQ(c.bin, 0u);
    }
    {
        // Nothing finite offered: the empty candidate.
        NeighbourSmoothing sm;
        sm.offer(true, kNaN, 0, 0.0, 0.0);
        sm.offer(false, kInf, 0, 0.0, 0.0);
        SplitCandidate c = sm.finish(6);
        EXPECT_EQ(c.gain, -kInf);
        EXPECT_EQ(c.feature, 6u);
        EXPECT_EQ(c.bin, 0u);
        EXPECT_TRUE(c.missing_goes_left);
        EXPECT_TRUE(std::isnan(c.left_grad_sum));
    }
}

TEST(NeighbourSmoothing, DirectionsKeepTheirOwnPendingAndTiesGoLeftFirst) {
    // Interleaved directions: each blends only with its own next score.
    NeighbourSmoothing sm;
    sm.offer(true, 2.0, 0, 0.0, 0.0);
    sm.offer(false, 2.0, 0, 0.0, 0.0);
    sm.offer(true, 2.0, 1, 0.0, 0.0);
    sm.offer(false, 2.0, 1, 0.0, 0.0);
    // Both settle at 2.0 at bin 0; missing-left was settled first and wins.
    SplitCandidate c = sm.finish(0);
    EXPECT_EQ(c.gain, 2.0);
    EXPECT_EQ(c.bin, 0u);
    EXPECT_TRUE(c.missing_goes_left);

    // Missing-right with a strictly higher plateau wins.
    NeighbourSmoothing sm2;
    sm2.offer(true, 1.0, 0, 0.0, 0.0);
    sm2.offer(false, 3.0, 0, 0.0, 0.0);
    sm2.offer(true, 1.0, 1, 0.0, 0.0);
    sm2.offer(false, 3.0, 1, 0.0, 0.0);
    SplitCandidate c2 = sm2.finish(0);
    EXPECT_EQ(c2.gain, 3.0);
    EXPECT_FALSE(c2.missing_goes_left);
}
