#include "split/category_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>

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

namespace korvane {
namespace {

// Lists of categories for the fast forms against the item-by-item ones:
// lengths around 32 and 64 and the quantile counts, distinct and tied
// sums, tiny hessians and NaN gradients (NaN keys).
std::vector<std::pair<std::string, std::vector<CategoryStat>>> order_cases() {
    std::mt19937_64 rng(41);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 2);
    std::vector<std::pair<std::string, std::vector<CategoryStat>>> out;
    for (std::size_t n : {2, 3, 5, 31, 32, 33, 40, 63, 64, 65, 100, 257, 2500}) {
        std::vector<double> g(n), h(n), tg(n), th(n), ng(n), nh(n);
        for (std::size_t i = 0; i < n; ++i) {
            g[i] = normal(rng) * 3.0 + (i % 5 == 0 ? 4.0 : 0.0);
            h[i] = std::fabs(normal(rng)) * 2.0 + 0.05;
            tg[i] = double(small(rng));
            th[i] = 1.0 + small(rng);
            ng[i] = i % 7 == 3 ? std::numeric_limits<double>::quiet_NaN() : normal(rng);
            nh[i] = i % 4 == 1 ? 1e-13 : 1.0;
        }
        out.push_back({"distinct " + std::to_string(n), items_from(g, h)});
        out.push_back({"tied " + std::to_string(n), items_from(tg, th)});
        out.push_back({"nan and tiny " + std::to_string(n), items_from(ng, nh)});
        // Bins as a node's list has them: ascending with gaps.
        auto gapped = items_from(g, h);
        for (std::size_t i = 0; i < n; ++i) gapped[i].bin = 3 * i + (i % 2);
        out.push_back({"gapped " + std::to_string(n), gapped});
    }
    return out;
}

std::vector<uint64_t> bins_of(const std::vector<CategoryStat>& o) {
    std::vector<uint64_t> b;
    for (const auto& c : o) b.push_back(c.bin);
    return b;
}

TEST(CategoryOrderings, FastFormsMatchTheReferences) {
    CategoryColumns cols, ord;
    for (const auto& [name, stats] : order_cases()) {
        columns_of(stats, cols);
        for (uint64_t q : {0, 1, 2, 4, 16, 40, 100})
            for (double w : {0.0, 3.0})
                for (unsigned kind = 0; kind < CATEGORY_ORDERING_KINDS; ++kind) {
                    const std::string what = name + " q " + std::to_string(q) + " w " + std::to_string(w) +
                                             " kind " + std::to_string(kind);
                    const auto ref = category_ordering_of_kind_reference(stats, q, 0.2, w, kind);
                    const auto fast = category_ordering_of_kind(stats, q, 0.2, w, kind);
                    ASSERT_EQ(ref.has_value(), fast.has_value()) << what;
                    for (bool portable : {false, true})
                        ASSERT_EQ(ordering_columns(cols, q, 0.2, w, kind, ord, portable), ref.has_value()) << what;
                    if (!ref) continue;
                    ASSERT_EQ(bins_of(*fast), bins_of(*ref)) << what;
                    ASSERT_EQ(std::vector<uint64_t>(ord.bin.begin(), ord.bin.begin() + ord.n), bins_of(*ref)) << what;
                    ASSERT_EQ(coarse_bin_groups(*ref, q), coarse_bin_groups_reference(*ref, q)) << what;
                }
    }
}

TEST(CoarseBinGroups, CutsAndRunningSumsOfBothRoads) {
    CategoryColumns cols;
    CoarseCuts cuts;
    for (const auto& [name, stats] : order_cases())
        for (uint64_t q : {0, 1, 2, 3, 4, 16, 64, 100})
            for (bool portable : {false, true}) {
                const std::size_t n = stats.size();
                columns_of(stats, cols);
                coarse_cuts(cols, q, cuts, portable);
                const std::vector<bool> ref = coarse_bin_groups_reference(stats, q);
                std::vector<bool> got(n - 1, cuts.all);
                for (uint32_t p : cuts.listed) got[p] = true;
                const std::string what = name + " q " + std::to_string(q) + (portable ? " portable" : "");
                ASSERT_EQ(got, ref) << what;
                ASSERT_EQ(cuts.count(n), static_cast<std::size_t>(std::count(ref.begin(), ref.end(), true))) << what;
                // The walk reads these sums in place of its own running ones.
                double cg = 0.0, ch = 0.0;
                for (std::size_t p = 0; p + 1 < n; ++p) {
                    cg += stats[p].grad_sum;
                    ch += stats[p].hess_sum;
                    const bool nans = std::isnan(cg) && std::isnan(cuts.cum_g[p]);
                    ASSERT_TRUE(std::memcmp(&cg, &cuts.cum_g[p], 8) == 0 || nans) << what;
                    ASSERT_EQ(std::memcmp(&ch, &cuts.cum_h[p], 8), 0) << what;
                }
            }
}

TEST(CategoryList, ColumnsHoldTheListsRecords) {
    // Every pattern of kept bins in the 4-wide steps, then long lists of
    // empty, negative and NaN hessians beside kept ones.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> g, h;
    for (int mask = 0; mask < 16; ++mask)
        for (int j = 0; j < 4; ++j) {
            g.push_back(double(g.size()));
            h.push_back(mask >> j & 1 ? 1.0 + j : (j % 2 ? 0.0 : -0.0));
        }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
        const int k = int(rng() % 6);
        g.push_back(i % 13 == 0 ? nan : double(i) * 0.5);
        h.push_back(k == 0 ? 0.0 : (k == 1 ? nan : (k == 2 ? -1.0 : (k == 3 ? 1e-300 : 2.0 + k))));
    }
    CategoryColumns cols;
    for (std::size_t m : {0u, 1u, 3u, 4u, 5u, 63u, 64u, 65u, 67u, 3064u})
        for (bool portable : {false, true}) {
            category_columns(g.data(), h.data(), m, cols, portable);
            const auto list = category_list(g.data(), h.data(), m);
            ASSERT_EQ(cols.n, list.size()) << m;
            for (std::size_t i = 0; i < list.size(); ++i) {
                ASSERT_EQ(cols.bin[i], list[i].bin) << m << " " << i;
                ASSERT_EQ(std::memcmp(&cols.grad[i], &list[i].grad_sum, 8), 0) << m << " " << i;
                ASSERT_EQ(std::memcmp(&cols.hess[i], &list[i].hess_sum, 8), 0) << m << " " << i;
            }
        }
}

}  // namespace
}  // namespace korvane
