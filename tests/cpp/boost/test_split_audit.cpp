#include "boost/split_audit.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "data/binning.hpp"

using korvane::BinnedData;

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
    korvane::AuditSettings s;
    korvane::Audit a = korvane::tree_audit(s, true, false, d, mask, 1000);
    EXPECT_EQ(a.fraction, 0.3);
    EXPECT_EQ(a.mode, 2);
    EXPECT_TRUE(a.active);
    // Another grow policy than exactly "depthwise", or extra trees: no audit.
    EXPECT_FALSE(korvane::tree_audit(s, false, false, d, mask, 1000).active);
    EXPECT_EQ(korvane::tree_audit(s, true, true, d, mask, 1000).mode, 0);
    // The tree's own mask counts: one allowed column of at most 7 does not
    // audit (a main-effect tree); honest trees never hold rows out.
    std::vector<uint8_t> one(d.n_features, 0);
    one[2] = 1;
    EXPECT_EQ(korvane::tree_audit(s, true, false, d, one, 1000).fraction, 0.0);
    s.honest = true;
    EXPECT_FALSE(korvane::tree_audit(s, true, false, d, mask, 1000).active);
    s.honest = false;
    // A fixed audit fraction with a non-zero mode replaces the recomputed one.
    s.split_audit_fraction = 0.15;
    s.complement_debias_mode = 3;
    a = korvane::tree_audit(s, true, false, d, mask, 100);
    EXPECT_EQ(a.fraction, 0.15);
    EXPECT_EQ(a.mode, 3);
    EXPECT_TRUE(a.active);
    EXPECT_FALSE(korvane::tree_audit(s, true, false, d, mask, 31).active);
}
