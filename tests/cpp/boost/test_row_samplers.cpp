#include "boost/row_samplers.hpp"
#include "boost/goss.hpp"
#include "numeric/descending_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

using korvane::platform::Rng;

namespace {

bool distinct(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) == v.end();
}

}  // namespace

TEST(RowSamplers, SampleRowIndicesCounts) {
    struct Case {
        bool bootstrap;
        uint64_t n;
        double rate;
        uint64_t expected;
        bool draws;
    };
    for (Case c : {Case{false, 10, 1.0, 10, false}, Case{false, 10, 1.7, 10, false},
                   Case{false, 10, 0.3, 3, true}, Case{false, 3, 0.3, 0, false}, Case{false, 10, -1.0, 0, false},
                   Case{true, 10, 1.0, 10, true}, Case{true, 10, 2.5, 10, true}, Case{true, 10, 0.3, 3, true}}) {
        Rng rng(5), untouched(5);
        std::vector<uint32_t> rows = korvane::sample_row_indices(c.bootstrap, rng, c.n, c.rate);
        EXPECT_EQ(rows.size(), c.expected) << c.n << " " << c.rate;
        EXPECT_EQ(rng.next_u64() != untouched.next_u64(), c.draws) << c.n << " " << c.rate;
        for (uint32_t r : rows) EXPECT_LT(r, c.n);
        if (!c.bootstrap) {
            EXPECT_TRUE(distinct(rows));
        }
    }
    // Rate 1 without bootstrap: every row in order.
    Rng rng(1);
    std::vector<uint32_t> all(10);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(korvane::sample_row_indices(false, rng, 10, 1.0), all);
}

TEST(RowSamplers, PartialShuffleIsTheStatedOne) {
    // i ascending, j uniform in [i, n): replay the draws by hand.
    Rng rng(11), replay(11);
    std::vector<uint32_t> rows = korvane::sample_row_indices(false, rng, 10, 0.4);
    std::vector<uint32_t> list(10);
    std::iota(list.begin(), list.end(), 0u);
    for (uint64_t i = 0; i < 4; ++i) std::swap(list[i], list[replay.uniform_range(i, 10)]);
    list.resize(4);
    EXPECT_EQ(rows, list);
}

TEST(RowSamplers, SubsampleIndexList) {
    const std::vector<uint32_t> input = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
    struct Case {
        bool bootstrap;
        double rate;
        uint64_t expected;
    };
    for (Case c : {Case{false, 0.01, 1}, Case{false, 0.35, 3}, Case{false, 1.0, 10}, Case{true, 0.01, 1},
                   Case{true, 3.0, 10}, Case{false, -2.0, 1}}) {
        Rng rng(2);
        std::vector<uint32_t> out = korvane::subsample_index_list(c.bootstrap, rng, input, c.rate);
        EXPECT_EQ(out.size(), c.expected) << c.rate;
        for (uint32_t r : out) EXPECT_TRUE(r >= 40 && r < 50);
        if (!c.bootstrap) {
            EXPECT_TRUE(distinct(out));
        }
    }
    Rng rng(2);
    EXPECT_EQ(korvane::subsample_index_list(false, rng, input, 1.0), input);  // a copy, same order
    EXPECT_TRUE(korvane::subsample_index_list(true, rng, {}, 0.5).empty());
}

TEST(RowSamplers, AntitheticWindows) {
    korvane::RowSampling s{false, 0.5, true};
    // The windows are drawn from one permutation: rebuild it.
    Rng rng(3), replay(3);
    auto two = korvane::sample_rows_for_round(s, rng, 10, 2);
    std::vector<uint32_t> perm(10);
    std::iota(perm.begin(), perm.end(), 0u);
    replay.shuffle(std::span<uint32_t>(perm));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], std::vector<uint32_t>(perm.begin(), perm.begin() + 5));
    EXPECT_EQ(two[1], std::vector<uint32_t>(perm.begin() + 5, perm.end()));
    // Three trees start at positions 0, 3 and 6; the last wraps to position 0.
    Rng rng3(3);
    auto three = korvane::sample_rows_for_round(s, rng3, 10, 3);
    EXPECT_EQ(three[1][0], perm[3]);
    EXPECT_EQ(three[2][0], perm[6]);
    EXPECT_EQ(three[2][4], perm[0]);
    // Without the flag the trees draw independent samples, in tree order.
    s.antithetic = false;
    Rng a(4), b(4);
    auto independent = korvane::sample_rows_for_round(s, a, 10, 2);
    EXPECT_EQ(independent[0], korvane::sample_row_indices(false, b, 10, 0.5));
    EXPECT_EQ(independent[1], korvane::sample_row_indices(false, b, 10, 0.5));
}

TEST(Goss, TopRowsAndReweightedRest) {
    // Rows ranked by g^2 / (lambda + h): row i has gradient i, so the top
    // 20 are rows 99 .. 80 in ranking order.
    std::vector<double> g(100), h(100, 1.0);
    std::iota(g.begin(), g.end(), 0.0);
    const std::vector<double> g0 = g;
    korvane::GossSettings s{false, 1.0, 0.2, 0.1, 0.0};
    Rng rng(8);
    korvane::GossScratch scratch;
    std::vector<uint32_t> rows = korvane::goss_select(s, 0, 10, rng, g, h, scratch);
    ASSERT_EQ(rows.size(), 30u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(rows[i], 99 - i);
    double h_sum = 0.0;
    for (uint32_t r : rows) h_sum += h[r];
    EXPECT_NEAR(h_sum, 20 + 10 * 8.0, 1e-9);
    for (uint32_t i = 20; i < 30; ++i) {
        EXPECT_LT(rows[i], 80u);
        EXPECT_NEAR(g[rows[i]], 8.0 * g0[rows[i]], 1e-9);
    }
    // Rows left out keep their values.
    std::set<uint32_t> chosen(rows.begin(), rows.end());
    for (uint32_t r = 0; r < 100; ++r)
        if (!chosen.count(r)) {
            EXPECT_EQ(g[r], g0[r]);
        }
}

TEST(Goss, KeptScratchSelectsAsAFreshOne) {
    // The loop keeps one scratch for all rounds: each round's rows, weights
    // and stream must be those of a selection with fresh buffers, whatever
    // the rounds before left in it (the list grows and shrinks).
    std::mt19937_64 draw(3);
    std::normal_distribution<double> nd;
    korvane::GossScratch scratch;
    Rng kept(6), fresh(6);
    korvane::GossSettings s{false, 1.0, 0.2, 0.1, 0.0};
    for (std::size_t n : {50000u, 2000u, 50000u}) {
        std::vector<double> g(n), h(n);
        for (std::size_t i = 0; i < n; ++i) {
            g[i] = nd(draw);
            h[i] = 0.25 + std::abs(nd(draw));
        }
        // The selection written out plainly: rank, stable sort, the rest's
        // partial shuffle one draw and swap at a time, the weights.
        std::vector<double> rank(n), g2 = g, h2 = h;
        for (std::size_t i = 0; i < n; ++i) rank[i] = g[i] * g[i] / (1.0 + h[i]);
        std::vector<uint32_t> order = korvane::descending_order_reference(rank);
        const std::size_t top = n / 5, k = n / 10;
        for (std::size_t i = 0; i < k; ++i)
            std::swap(order[top + i], order[top + fresh.uniform_range(i, n - top)]);
        for (std::size_t i = top; i < top + k; ++i) {
            g2[order[i]] *= (1.0 - 0.2) / 0.1;
            h2[order[i]] *= (1.0 - 0.2) / 0.1;
        }
        order.resize(top + k);
        EXPECT_EQ(korvane::goss_select(s, 0, 1, kept, g, h, scratch), order) << n;
        EXPECT_EQ(g, g2) << n;
        EXPECT_EQ(h, h2) << n;
    }
    EXPECT_EQ(kept.next_u32(), fresh.next_u32());
}

TEST(Goss, RatesAnnealingAndTies) {
    korvane::GossSettings s{true, 1.0, 0.995, 1.5, 0.0};
    EXPECT_EQ(korvane::goss_top_share(s, 0, 10), 0.99);
    s.top_rate = 0.2;
    s.anneal = 0.5;
    EXPECT_DOUBLE_EQ(korvane::goss_top_share(s, 0, 11), 0.7);   // + 0.5 at round 0
    EXPECT_DOUBLE_EQ(korvane::goss_top_share(s, 10, 11), 0.2);  // nothing at the last round
    EXPECT_DOUBLE_EQ(korvane::goss_top_share(s, 0, 1), 0.2);    // no annealing in a single round
    // Classic ranking by |g|; equal values by row index; NaN last.
    std::vector<double> g = {1.0, -3.0, 3.0, std::nan(""), 2.0}, h(5, 1.0);
    korvane::GossSettings classic{true, 1.0, 0.6, 0.0, 0.0};
    Rng rng(1);
    korvane::GossScratch scratch;
    EXPECT_EQ(korvane::goss_select(classic, 0, 1, rng, g, h, scratch), (std::vector<uint32_t>{1, 2, 4}));
}
