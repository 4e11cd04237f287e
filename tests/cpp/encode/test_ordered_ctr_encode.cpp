/*
 * Checks the ordered target encoding of categories. Values become int64 keys, pairs and triples
 * are hashed into one key, and build_ctr_key_stats totals count and target sum per key.
 * ordered_ctr_encode shuffles the rows in each pass, cuts that order into blocks, and encodes a
 * row from its key's totals minus those of its own block, averaged over the passes; it also
 * returns maps by key built from all rows. The caller's generator moves on with each shuffle, so
 * the tests compare the amount drawn as well as the results.
 */
#include "encode/ordered_ctr_encode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include "encode/ctr_key_stats.hpp"
#include "encode/ctr_keys.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();

TEST(CtrKeys, CategoryKeysTruncateAndShareTheSmallestKeyForNaN) {
    struct Case {
        double v;
        int64_t key;
    };
    // NaN takes MIN rather than 0, which keeps it apart from the real category 0 that -0.5
    // truncates to.
    const Case cases[] = {{NaN, MIN}, {-INFINITY, MIN}, {INFINITY, MAX}, {2.3, 2},  {2.9, 2},
                          {-2.9, -2}, {-0.5, 0},        {1e300, MAX},    {-1e300, MIN}};
    for (const Case& c : cases) EXPECT_EQ(category_key(c.v), c.key) << c.v;
}

TEST(CtrKeys, PairKeysAreAsymmetricAndTriplesChainThem) {
    // Values worked out independently, with arbitrary-precision integers.
    struct Case {
        int64_t a, b, key;
    };
    // MIN, the key of NaN, is hashed like other values, and results may be negative. (1, 2) and
    // (2, 1) differ, so callers must keep their column order fixed.
    const Case cases[] = {{1, 2, 6455220752673278277},
                          {2, 1, 7314948892658762551},
                          {0, 0, 0},
                          {-1, 5, -685826752551688016},
                          {MIN, 3, -4730741895615640039}};
    for (const Case& c : cases) EXPECT_EQ(ctr_pair_key(c.a, c.b), c.key) << c.a << ", " << c.b;
    EXPECT_EQ(ctr_triple_key(1, 2, 3), 7803541192889669603);
    EXPECT_EQ(ctr_triple_key(3, 2, 1), 2515803263428990693);
}

TEST(CtrKeyStats, CountsAndSumsPerKeyOverTheShorterInput) {
    const std::vector<int64_t> keys = {5, MIN, 5, 7, 5, 9};
    const std::vector<double> y = {1.0, 2.0, 0.5, -1.0, 0.25};  // the last key has no target
    std::vector<uint32_t> group;
    const CtrKeyStats s = build_ctr_key_stats(keys, y, &group);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.keys, (std::vector<int64_t>{5, MIN, 7}));
    EXPECT_EQ(group, (std::vector<uint32_t>{0, 1, 0, 2, 0}));
    EXPECT_EQ(s.find(5)->count, 3u);
    EXPECT_EQ(s.find(5)->sum, 1.75);
    EXPECT_EQ(s.find(MIN)->sum, 2.0);
    EXPECT_EQ(s.find(9), nullptr);
    // Groups are numbered by first occurrence: 5 is 0, MIN is 1 and 7 is 2. In ascending key order
    // MIN comes first, hence 1, 0, 2.
    EXPECT_EQ(groups_by_ascending_key(s), (std::vector<uint32_t>{1, 0, 2}));
}

// The encoder as the algorithm states it: the same shuffles, a map per
// block, every row's statistics looked up by key.
OrderedCtrEncoding reference_encode(std::span<const int64_t> keys, std::span<const double> y, uint64_t n,
                                    uint64_t passes, platform::Rng& rng, double prior, double smooth) {
    std::map<int64_t, std::pair<uint64_t, double>> full;
    // Totals are added in row order here and in shuffled order within a block. The results are
    // compared exactly, so changing either order could change the last bits.
    for (uint64_t r = 0; r < n; ++r) {
        full[keys[r]].first += 1;
        full[keys[r]].second += y[r];
    }
    OrderedCtrEncoding out;
    out.values.assign(n, 0.0);
    out.log_counts.assign(n, 0.0);
    // Between 2 and 5 blocks: 3 rows give 3, 97 give 5, and a single row gives 2, the first of
    // them empty.
    const uint64_t blocks = std::min<uint64_t>(std::max<uint64_t>(n, 2), 5);
    for (uint64_t p = 0; p < passes; ++p) {
        std::vector<uint64_t> order(n);
        std::iota(order.begin(), order.end(), uint64_t{0});
        if (n >= 2) rng.shuffle(std::span<uint64_t>(order));
        for (uint64_t b = 0; b < blocks; ++b) {
            std::map<int64_t, std::pair<uint64_t, double>> block;
            // Integer division spreads the remainder: 6 rows in 5 blocks are cut at 0, 1, 2, 3, 4
            // and 6, so the last block holds two rows.
            for (uint64_t i = b * n / blocks; i < (b + 1) * n / blocks; ++i) {
                block[keys[order[i]]].first += 1;
                block[keys[order[i]]].second += y[order[i]];
            }
            // This needs a second sweep, because the block's totals must be complete before they
            // are subtracted; otherwise a row would see later rows of its own block.
            for (uint64_t i = b * n / blocks; i < (b + 1) * n / blocks; ++i) {
                const uint64_t r = order[i];
                const auto [fc, fs] = full[keys[r]];
                const auto [bc, bs] = block[keys[r]];
                const uint64_t c = fc - bc;
                // With c = 0 this is the prior, and it moves towards the mean of the other blocks'
                // targets as c grows. smooth must not be 0, or a key found in this block alone
                // would divide by zero.
                out.values[r] += (prior * smooth + (fs - bs)) / (smooth + double(c));
                out.log_counts[r] += std::log1p(double(c));
            }
        }
    }
    for (uint64_t r = 0; r < n && passes != 1; ++r) {
        out.values[r] /= double(passes);
        out.log_counts[r] /= double(passes);
    }
    // No block is taken out here, so a key seen once still shows its own target in the map.
    for (const auto& [k, e] : full) {
        out.value_map[k] = (prior * smooth + e.second) / (smooth + double(e.first));
        out.count_map[k] = std::log1p(double(e.first));
    }
    return out;
}

TEST(OrderedCtrEncode, MatchesThePlainAlgorithm) {
    struct Case {
        uint64_t n, levels, passes;
        double smooth;
    };
    // Sizes below 5 lower the number of blocks, 6 makes them uneven, and 1000 levels over 1000
    // rows leave many keys with very few rows.
    const Case cases[] = {{1, 1, 1, 30}, {2, 1, 1, 30}, {3, 2, 2, 1},   {5, 3, 1, 0.5},
                          {6, 2, 3, 30}, {97, 7, 1, 10}, {400, 40, 3, 2}, {1000, 1000, 2, 30}};
    for (const Case& c : cases) {
        platform::Rng data(c.n);
        std::vector<int64_t> keys(c.n);
        std::vector<double> y(c.n);
        for (uint64_t r = 0; r < c.n; ++r) {
            keys[r] = int64_t(data.uniform_below(c.levels)) - 3;
            y[r] = data.next_f64() * 3.0 - 1.0;  // not integers: sums differ with their order
        }
        // Equal seeds give both encoders the same shuffles; without that the exact comparisons
        // would mean nothing.
        platform::Rng a(42), b(42);
        const OrderedCtrEncoding got = ordered_ctr_encode(keys, y, c.n, c.passes, a, 0.37, c.smooth);
        const OrderedCtrEncoding want = reference_encode(keys, y, c.n, c.passes, b, 0.37, c.smooth);
        EXPECT_EQ(got.values, want.values) << c.n;
        EXPECT_EQ(got.log_counts, want.log_counts) << c.n;
        EXPECT_EQ(got.value_map, want.value_map) << c.n;
        EXPECT_EQ(got.count_map, want.count_map) << c.n;
        EXPECT_EQ(a.next_u64(), b.next_u64()) << "both drew the same amount";
    }
}

TEST(OrderedCtrEncode, OneRowSeesNothingAndDrawsNothing) {
    platform::Rng rng(7), fresh(7);
    const std::vector<int64_t> keys = {4};
    const std::vector<double> y = {1.0};
    const OrderedCtrEncoding e = ordered_ctr_encode(keys, y, 1, 3, rng, 0.3, 30.0);
    // The row's block holds all there is, so nothing remains after subtraction: (9 + 0) / (30 +
    // 0). It is written out because 0.3 * 30.0 / 30.0 may round differently from 0.3. The map does
    // count the row: (9 + 1) / 31.
    EXPECT_EQ(e.values, (std::vector<double>{0.3 * 30.0 / 30.0}));
    EXPECT_EQ(e.log_counts, (std::vector<double>{0.0}));
    EXPECT_EQ(e.value_map.at(4), (0.3 * 30.0 + 1.0) / 31.0);
    EXPECT_EQ(e.count_map.at(4), std::log1p(1.0));
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TEST(OrderedCtrEncode, TwoRowsSeeEachOtherAndAKeySeenOnceSeesNothing) {
    platform::Rng rng(1);
    const std::vector<int64_t> same = {9, 9};
    const std::vector<double> y = {1.0, 0.0};
    const OrderedCtrEncoding e = ordered_ctr_encode(same, y, 2, 1, rng, 0.5, 2.0);
    // Two rows make two blocks of one, so under either shuffle each sees only the other: row 0
    // sees target 0 and gets 1/3, row 1 sees target 1 and gets 2/3.
    EXPECT_EQ(e.values[0], (0.5 * 2.0 + 0.0) / 3.0);
    EXPECT_EQ(e.values[1], (0.5 * 2.0 + 1.0) / 3.0);
    EXPECT_EQ(e.log_counts, (std::vector<double>{std::log1p(1.0), std::log1p(1.0)}));

    // Key 8 occurs once among many: its row keeps the prior in every pass.
    std::vector<int64_t> keys(50, 3);
    keys[17] = 8;
    const std::vector<double> targets(50, 1.0);
    const OrderedCtrEncoding once = ordered_ctr_encode(keys, targets, 50, 3, rng, 0.25, 4.0);
    EXPECT_EQ(once.values[17], 0.25 * 4.0 / 4.0);
    EXPECT_EQ(once.log_counts[17], 0.0);
}

TEST(OrderedCtrEncode, ThreePassesAverageThreeSinglePassesInDrawOrder) {
    const uint64_t n = 60;
    std::vector<int64_t> keys(n);
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
        keys[r] = int64_t(r % 4);
        y[r] = double((r * 7) % 5) * 0.3;
    }
    platform::Rng three(5), single(5);
    const OrderedCtrEncoding avg = ordered_ctr_encode(keys, y, n, 3, three, 0.4, 3.0);
    std::vector<OrderedCtrEncoding> passes;
    // The single passes share one generator, so each starts where the last one stopped, and
    // together they repeat the three shuffles made inside the averaged call.
    for (int p = 0; p < 3; ++p) passes.push_back(ordered_ctr_encode(keys, y, n, 1, single, 0.4, 3.0));
    bool orders_differ = false;
    for (uint64_t r = 0; r < n; ++r) {
        // Added in pass order and divided once, since another order could round differently and
        // fail the exact comparison.
        EXPECT_EQ(avg.values[r], (passes[0].values[r] + passes[1].values[r] + passes[2].values[r]) / 3.0);
        EXPECT_EQ(avg.log_counts[r],
                  (passes[0].log_counts[r] + passes[1].log_counts[r] + passes[2].log_counts[r]) / 3.0);
        // If all passes used one shuffle, the average would just repeat a single pass and the
        // checks above would prove little.
        orders_differ = orders_differ || passes[0].values[r] != passes[1].values[r];
    }
    EXPECT_TRUE(orders_differ);
    EXPECT_EQ(avg.value_map, passes[0].value_map);  // the maps never depend on the passes
}

}  // namespace
}  // namespace korvane
