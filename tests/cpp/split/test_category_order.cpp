#include "split/category_order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace korvane {
namespace {

std::vector<CategoryStat> items_from(const std::vector<double>& g, const std::vector<double>& h) {
    std::vector<CategoryStat> out;
    for (size_t i = 0; i < g.size(); ++i) out.push_back({i, g[i], h[i]});
    return out;
}

std::set<size_t> flagged(const std::vector<bool>& flags) {
    std::set<size_t> out;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) out.insert(i);
    return out;
}

TEST(CoarseBinGroups, ShortListsEvaluateEveryCut) {
    EXPECT_TRUE(coarse_bin_groups({}, 4).empty());
    EXPECT_TRUE(coarse_bin_groups(items_from({1}, {1}), 4).empty());
    for (auto [n, q] : {std::pair<size_t, uint64_t>{32, 1}, {32, 0}, {33, 40}, {33, 33}}) {
        auto flags = coarse_bin_groups(items_from(std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)), q);
        EXPECT_EQ(flags.size(), n - 1);
        EXPECT_EQ(flagged(flags).size(), n - 1) << n << " " << q;
    }
    // No hessian mass: every cut.
    auto flags = coarse_bin_groups(items_from(std::vector<double>(40, 1.0), std::vector<double>(40, 0.0)), 4);
    EXPECT_EQ(flagged(flags).size(), 39u);
}

// 40 categories of unit hessian; gradient 0 for the first 15, 5 for the next
// 10 and 2 for the last 15.
std::vector<CategoryStat> step_items() {
    std::vector<double> g(40), h(40, 1.0);
    for (size_t i = 0; i < 40; ++i) g[i] = i < 15 ? 0.0 : (i < 25 ? 5.0 : 2.0);
    return items_from(g, h);
}

TEST(CoarseBinGroups, QuantileContrastAndGainCuts) {
    // q = 4: d = 4, quantile cuts where the running mass reaches 10, 20, 30
    // (items 9, 19, 29); flags 0 and 38; contrast cuts at the two jumps
    // (14, 24); gain cuts at the two best partitions (14, then 13).
    EXPECT_EQ(flagged(coarse_bin_groups(step_items(), 4)),
              (std::set<size_t>{0, 9, 13, 14, 19, 24, 29, 38}));
    // q = 1: d = 2, one quantile cut at mass 20 (item 19).
    EXPECT_EQ(flagged(coarse_bin_groups(step_items(), 1)),
              (std::set<size_t>{0, 13, 14, 19, 24, 38}));
    // At most 3 quantile + 2 fixed + 2 contrast + 2 gain cuts with q = 4,
    // whatever the data.
    std::vector<double> g(40), h(40);
    for (size_t i = 0; i < 40; ++i) {
        g[i] = std::sin(double(i) * 1.7) * 3.0;
        h[i] = 0.5 + (i % 7);
    }
    EXPECT_LE(flagged(coarse_bin_groups(items_from(g, h), 4)).size(), 9u);
}

TEST(CategoryOrderings, DistinctOrderingsOnly) {
    // Equal smoothed means: the smoothed-mean order is the bin order and is
    // dropped as a duplicate.
    auto tie = category_orderings(items_from({1.0, 2.0}, {1.0, 2.0}), 0, 0.0, 0.0);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0][0].bin, 0u);
    // Reversed means: the by-bin order and the smoothed-mean order.
    auto rev = category_orderings(items_from({2.0, 1.0}, {1.0, 1.0}), 0, 0.0, 0.0);
    ASSERT_EQ(rev.size(), 2u);
    EXPECT_EQ(rev[1][0].bin, 1u);
    EXPECT_EQ(rev[1][1].bin, 0u);
}

TEST(CategoryOrderings, SmoothingAndShrinkKeys) {
    // Smoothing w = 10 towards the prior 0 pulls the light category (bin 1)
    // past the heavier one: keys (1+0)/(1+10) = 0.09 vs (5+0)/(100+10) = 0.045.
    auto o = category_orderings(items_from({-3.0, 1.0, 5.0}, {10.0, 1.0, 100.0}), 0, 0.0, 10.0);
    ASSERT_GE(o.size(), 2u);
    EXPECT_EQ(o[1][0].bin, 0u);
    EXPECT_EQ(o[1][1].bin, 2u);
    EXPECT_EQ(o[1][2].bin, 1u);
    // Three categories with no spread beyond noise: tau = 0, no shrunk order.
    auto flat = category_orderings(items_from({1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}), 0, 1.0, 0.0);
    EXPECT_EQ(flat.size(), 1u);
}

TEST(CategoryOrderings, RatioAndZScoreForLongLists) {
    std::vector<double> g(40), h(40);
    for (size_t i = 0; i < 40; ++i) {
        g[i] = std::cos(double(i) * 2.3) * (1.0 + i % 5);
        h[i] = 1.0 + (i * 7 % 11);
    }
    auto stats = items_from(g, h);
    // n > 32: no by-bin order; q = 4 < 40 adds ratio and z-score orders.
    auto with = category_orderings(stats, 4, 0.1, 1.0);
    auto without = category_orderings(stats, 0, 0.1, 1.0);
    EXPECT_GT(with.size(), without.size());
    EXPECT_LE(with.size(), 5u);
    for (const auto& o : with) {
        ASSERT_EQ(o.size(), 40u);
        std::set<uint64_t> bins;
        for (const auto& c : o) bins.insert(c.bin);
        EXPECT_EQ(bins.size(), 40u);  // a permutation
    }
    // The ratio order sorts by grad / (hess + 1e-12), ties in list order.
    const auto& ratio = with[with.size() - 2];
    for (size_t i = 1; i < ratio.size(); ++i)
        EXPECT_LE(ratio[i - 1].grad_sum / (ratio[i - 1].hess_sum + 1e-12),
                  ratio[i].grad_sum / (ratio[i].hess_sum + 1e-12));
}

TEST(CategoryOrderings, NaNKeysDoNotFault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t n : {5u, 25u, 45u}) {
        std::vector<double> g(n), h(n);
        for (size_t i = 0; i < n; ++i) {
            g[i] = i % 3 == 0 ? nan : double(i % 4);
            h[i] = 1.0;
        }
        auto o = category_orderings(items_from(g, h), 2, 0.0, 0.0);
        ASSERT_FALSE(o.empty());
        for (const auto& ord : o) EXPECT_EQ(ord.size(), n);
    }
}

TEST(CategoryList, KeepsPositiveHessiansInBinOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> g{1, 2, 3, 4, 5}, h{1, 0.0, -1, nan, 2};
    auto list = category_list(g.data(), h.data(), 5);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bin, 0u);
    EXPECT_EQ(list[1].bin, 4u);
}

}  // namespace
}  // namespace korvane
