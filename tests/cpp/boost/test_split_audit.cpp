#include "boost/split_audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "data/binning.hpp"

using korvane::BinnedData;
using korvane::KorvaneModel;

namespace {

BinnedData random_bins(uint64_t n, uint64_t n_features, uint64_t bins, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * n_features);
    for (double& v : x) v = nd(rng);
    return korvane::binned_data_new(x, n, n_features, bins, {}, 0);
}

}  // namespace

TEST(SplitAudit, AutomaticAuditFraction) {
    struct Case {
        uint64_t n, features, bins;
        double expected;
    };
    for (Case c : {Case{1000, 5, 256, 0.3}, Case{255, 5, 256, 0.0}, Case{3000, 5, 16, 0.0},
                   Case{1000, 1, 256, 0.0}}) {
        BinnedData d = random_bins(c.n, c.features, c.bins, 1);
        std::vector<uint8_t> mask(d.n_features, 1);
        EXPECT_EQ(korvane::automatic_audit_fraction(d, mask, c.n), c.expected) << c.n << " " << c.bins;
    }
}

TEST(SplitAudit, ModeAndActivity) {
    BinnedData d = random_bins(1000, 5, 256, 4);
    std::vector<uint8_t> mask(d.n_features, 1);
    KorvaneModel m;
    korvane::Audit a = korvane::tree_audit(m, d, mask, 1000);
    EXPECT_EQ(a.fraction, 0.3);
    EXPECT_EQ(a.mode, 2);
    EXPECT_TRUE(korvane::audit_active(m, a, 1000));
    m.grow_policy = "Depthwise";  // only the exact string audits
    EXPECT_FALSE(korvane::audit_active(m, korvane::tree_audit(m, d, mask, 1000), 1000));
    m.grow_policy = "depthwise";
    m.extra_trees = true;
    EXPECT_EQ(korvane::tree_audit(m, d, mask, 1000).mode, 0);
    m.extra_trees = false;
    // A fixed audit fraction with a non-zero mode replaces the recomputed one.
    m.split_audit_fraction = 0.15;
    m.complement_debias_mode = 3;
    a = korvane::tree_audit(m, d, mask, 100);
    EXPECT_EQ(a.fraction, 0.15);
    EXPECT_EQ(a.mode, 3);
    EXPECT_TRUE(korvane::audit_active(m, a, 100));
    EXPECT_FALSE(korvane::audit_active(m, a, 31));
}

TEST(SplitAudit, HoldoutSizes) {
    struct Case {
        uint64_t n;
        double f;
        uint64_t holdout;
    };
    // |S| = 40, f = 0.1: q = 4, raised to 8; 1000 rows at 0.3: 300;
    // 0.9 is clamped to 0.5; 20 rows at 0.5: q = 10, at most 20 - 8 = 12.
    for (Case c : {Case{40, 0.1, 8}, Case{1000, 0.3, 300}, Case{1000, 0.9, 500}, Case{20, 0.5, 10},
                   Case{101, 0.22, 22}}) {
        std::vector<uint32_t> rows(c.n);
        std::iota(rows.begin(), rows.end(), 0u);
        korvane::platform::Rng rng(9);
        std::vector<uint32_t> growing, holdout;
        korvane::split_off_audit_rows(rows, c.f, rng, growing, holdout);
        EXPECT_EQ(holdout.size(), c.holdout) << c.n << " " << c.f;
        EXPECT_EQ(growing.size() + holdout.size(), c.n);
        std::vector<uint32_t> all = growing;
        all.insert(all.end(), holdout.begin(), holdout.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, rows);  // a partition of the sample
    }
}
