#include "grow/level_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "data/binned_fixture.hpp"
#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::ColumnSpec;
using testing::make_binned;

enum class Split { Numeric, NumericMissingRight, AllLeft, AllRight, Categorical };

SplitCandidate make_split(Split kind) {
    SplitCandidate w;
    w.gain = 1.0;
    switch (kind) {
        case Split::Numeric: w.feature = 0; w.bin = 20; break;  // ~1/3 left, missing left
        case Split::NumericMissingRight:
            w.feature = 0;
            w.bin = 44;  // ~3/4 left
            w.missing_goes_left = false;
            break;
        case Split::AllLeft: w.feature = 1; w.bin = 7; break;
        case Split::AllRight: w.feature = 1; w.bin = 7; w.missing_goes_left = false; break;
        case Split::Categorical:
            w.feature = 2;
            w.is_cat_split = true;
            w.cat_left_mask = {0b1011001};
            break;
    }
    return w;
}

// `total` rows for a level: distinct rows in random order, or drawn with
// replacement (a bootstrap list repeats rows).
std::vector<uint32_t> random_rows(uint64_t total, uint64_t n_rows, bool bootstrap, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> rows(total);
    if (bootstrap) {
        std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_rows - 1));
        for (auto& r : rows) r = pick(rng);
    } else {
        std::vector<uint32_t> all(n_rows);
        std::iota(all.begin(), all.end(), 0u);
        std::shuffle(all.begin(), all.end(), rng);
        std::copy_n(all.begin(), total, rows.begin());
    }
    return rows;
}

// A level of consecutive nodes split by w, as each node's serial sweep
// leaves it, and the jobs that ask partition_level_rows for the same.
struct SweptLevel {
    std::vector<uint32_t> rows;
    std::vector<uint64_t> mid;
    std::vector<LevelPartitionJob> jobs;
};

SweptLevel sweep_level(std::vector<uint32_t> rows, const std::vector<uint64_t>& sizes, const SplitCandidate& w,
                       const BinnedData& data) {
    SweptLevel level{std::move(rows), {}, {}};
    uint64_t at = 0;
    for (uint64_t n : sizes) {
        level.mid.push_back(at + partition_rows(std::span<uint32_t>(level.rows.data() + at, n), w, data));
        level.jobs.push_back(LevelPartitionJob{at, at + n, &w});
        at += n;
    }
    return level;
}

struct PartitionCase {
    std::string name;
    std::vector<uint64_t> sizes;  // consecutive nodes of the buffer
    Split split;
    bool bootstrap;  // a list drawn with replacement (repeated rows)
};

// Every node comes out exactly as the serial swap sweep leaves it: left rows
// in order, right rows as the swaps leave them, at block boundaries, for
// empty sides and next to small nodes, on 1 and 8 threads, with blocks from
// 32 of them and with none, with sides found ahead and without.
TEST(LevelPartition, MatchesTheSwapSweepOfEachNode) {
    const uint64_t BLOCKS_FROM = 262144;
    const uint64_t n_rows = 700000;
    // Column 1 has bins 0..7 and no missing: bin 7 sends every row left.
    const BinnedData data = make_binned(
        n_rows, {ColumnSpec{64, false, 0.1}, ColumnSpec{8, false, 0.0}, ColumnSpec{9, true, 0.05}}, 3);
    const std::vector<PartitionCase> cases{
        {"below_blocks", {BLOCKS_FROM - 1}, Split::Numeric, false},
        {"blocked_smallest", {BLOCKS_FROM}, Split::Numeric, false},
        {"blocked_plus_one", {BLOCKS_FROM + 1}, Split::NumericMissingRight, false},
        {"level_of_mixed_nodes", {300000, 0, 1, 5000, 270000, 2}, Split::NumericMissingRight, false},
        {"all_left", {300000, 3}, Split::AllLeft, false},
        {"all_right", {300000, 3}, Split::AllRight, false},
        {"categorical", {280000, 100}, Split::Categorical, false},
        {"bootstrap", {400000, 262144}, Split::Numeric, true},
    };
    for (const PartitionCase& pc : cases) {
        const SplitCandidate w = make_split(pc.split);
        const uint64_t total = std::accumulate(pc.sizes.begin(), pc.sizes.end(), uint64_t{0});
        const std::vector<uint32_t> rows = random_rows(total, n_rows, pc.bootstrap, 11);
        const auto [expected, expected_mid, jobs] = sweep_level(rows, pc.sizes, w, data);
        for (size_t threads : {size_t{1}, size_t{8}})
        for (uint64_t from : {BLOCKS_FROM, LEVEL_BLOCKS_NEVER})
        for (uint64_t sides_from : {LEVEL_SIDES_MIN_ROWS, UINT64_MAX}) {
            platform::PoolScope scope(threads);
            std::vector<uint32_t> got = rows;
            std::vector<LevelPartitionJob> level = jobs;
            LevelPartitionScratch scratch;
            partition_level_rows(got, level, data, scratch, threads, from, LEVEL_POSITIONS_MIN_ROWS, sides_from);
            const std::string where = pc.name + " threads " + std::to_string(threads) + " blocks from " +
                                      std::to_string(from) + " sides from " + std::to_string(sides_from);
            ASSERT_EQ(got, expected) << where;
            for (size_t j = 0; j < level.size(); ++j) EXPECT_EQ(level[j].mid, expected_mid[j]) << where;
        }
    }
}

// A node whose buffer lists each row at its own position is partitioned
// from side bits on several threads; it must come out exactly as its swap
// sweep leaves it, next to shuffled nodes, at any start (not a multiple of
// 64), across blocks, for empty sides, long chains and every split kind, and
// fall back to the sweep when a row sits elsewhere (even with the first,
// middle and last rows in place), on either side of the default threshold,
// whether the caller says which nodes list their positions or not.
TEST(LevelPartition, NodesListingTheirPositionsMatchTheSwapSweep) {
    // Rows enough for the mixed level and two 100,000-row nodes, whatever the threshold.
    const uint64_t n_rows = std::max<uint64_t>(LEVEL_POSITIONS_MIN_ROWS, 262144) + 64;
    const BinnedData data = make_binned(
        n_rows, {ColumnSpec{64, false, 0.1}, ColumnSpec{8, false, 0.0}, ColumnSpec{9, true, 0.05}}, 13);
    enum class Rows { Positions, Shuffled, TwoSwapped };
    struct Node {
        uint64_t size;
        Rows kind;
    };
    struct Case {
        std::string name;
        std::vector<Node> nodes;
        Split split;
        uint64_t bin = 0;  // in place of the split's own, when not 0
        // Where the first node's right side must fall: 0 anywhere, 1 from
        // 1/16 of its rows to 1/8 (long chains), 2 under 1/16 (swept).
        int right_share = 0;
    };
    const std::vector<Case> cases{
        {"root", {{n_rows, Rows::Positions}}, Split::Numeric},
        {"root_missing_right", {{n_rows, Rows::Positions}}, Split::NumericMissingRight},
        {"all_left", {{n_rows, Rows::Positions}}, Split::AllLeft},
        {"all_right", {{n_rows, Rows::Positions}}, Split::AllRight},
        {"categorical", {{n_rows, Rows::Positions}}, Split::Categorical},
        {"mixed_level",
         {{70001, Rows::Positions}, {3, Rows::Shuffled}, {40000, Rows::Shuffled}, {63, Rows::Positions},
          {50000, Rows::Positions}, {1, Rows::Positions}, {16384, Rows::Positions}},
         Split::NumericMissingRight},
        {"one_row_elsewhere", {{100000, Rows::TwoSwapped}, {100000, Rows::Positions}}, Split::Numeric},
        // About 90% left (long chains) and about 98.6% left (swept instead).
        {"long_chains", {{n_rows, Rows::Positions}}, Split::Numeric, 56, 1},
        {"nearly_all_left", {{n_rows, Rows::Positions}}, Split::Numeric, 62, 2},
        {"below_threshold", {{LEVEL_POSITIONS_MIN_ROWS - 1, Rows::Positions}}, Split::Numeric},
        {"at_threshold", {{LEVEL_POSITIONS_MIN_ROWS, Rows::Positions}, {64, Rows::Shuffled}}, Split::Numeric},
    };
    for (const Case& c : cases) {
        SplitCandidate w = make_split(c.split);
        if (c.bin != 0) w.bin = c.bin;
        std::mt19937_64 rng(17);
        std::vector<uint32_t> rows;
        for (const Node& node : c.nodes) {
            const uint64_t at = rows.size();
            for (uint64_t q = at; q < at + node.size; ++q) rows.push_back(uint32_t(q));
            if (node.kind == Rows::Shuffled) std::shuffle(rows.begin() + at, rows.end(), rng);
            if (node.kind == Rows::TwoSwapped) std::swap(rows[at + 1], rows[at + node.size / 3]);
        }
        ASSERT_LE(rows.size(), n_rows) << c.name;
        std::vector<uint32_t> expected = rows;
        std::vector<uint64_t> expected_mid;
        std::vector<LevelPartitionJob> jobs;
        uint64_t at = 0;
        for (const Node& node : c.nodes) {
            std::span<uint32_t> span(expected.data() + at, node.size);
            expected_mid.push_back(at + partition_rows(span, w, data));
            jobs.push_back(LevelPartitionJob{at, at + node.size, &w});
            at += node.size;
        }
        const uint64_t right = c.nodes[0].size - expected_mid[0];
        if (c.right_share == 1) {
            EXPECT_TRUE(right * 16 >= n_rows && right * 8 <= n_rows) << c.name << " " << right;
        }
        if (c.right_share == 2) {
            EXPECT_TRUE(right > 0 && right * 16 < n_rows) << c.name << " " << right;
        }
        // Told (truly) which nodes list their positions, or left to check.
        for (bool told : {false, true})
        for (size_t threads : {size_t{1}, size_t{8}})
        for (uint64_t from : {uint64_t{1}, uint64_t{100}, LEVEL_POSITIONS_MIN_ROWS}) {
            platform::PoolScope scope(threads);
            std::vector<uint32_t> got = rows;
            std::vector<LevelPartitionJob> level = jobs;
            for (size_t j = 0; j < level.size(); ++j)
                level[j].lists_positions = told && c.nodes[j].kind == Rows::Positions;
            LevelPartitionScratch scratch;
            partition_level_rows(got, level, data, scratch, threads, LEVEL_BLOCKS_NEVER, from);
            const std::string where = c.name + " threads " + std::to_string(threads) + " positions from " +
                                      std::to_string(from) + (told ? " told" : "");
            ASSERT_EQ(got, expected) << where;
            for (size_t j = 0; j < level.size(); ++j) EXPECT_EQ(level[j].mid, expected_mid[j]) << where;
        }
    }
}

// A level with fewer nodes than threads finds the sides of its large nodes
// on several threads while one thread a node swaps, block by block as the
// sides are found: each node must come out as its own sweep leaves it, on
// either side of the row threshold and of the share of the level, with
// nodes not a multiple of 64 rows, empty and nearly empty
// sides, a categorical split and repeated rows; and split_sides with
// swap_by_sides, whole or in stages, must be partition_rows at any length.
TEST(LevelPartition, SidesFoundAheadMatchTheSwapSweep) {
    const uint64_t n_rows = 300000;
    const BinnedData data = make_binned(
        n_rows, {ColumnSpec{64, false, 0.1}, ColumnSpec{8, false, 0.0}, ColumnSpec{9, true, 0.05}}, 19);
    const uint64_t T = LEVEL_SIDES_MIN_ROWS;
    struct Case {
        std::string name;
        std::vector<uint64_t> sizes;
        Split split;
        uint64_t bin = 0;  // in place of the split's own, when not 0
        bool bootstrap = false;
    };
    const std::vector<Case> cases{
        {"below_threshold", {T - 1}, Split::Numeric},
        {"at_threshold", {T}, Split::Numeric},
        {"odd_sizes", {T + 63, 5, 3 * T + 1, 0}, Split::NumericMissingRight},
        {"seven_nodes", std::vector<uint64_t>(7, T + 100), Split::Numeric},
        {"eight_nodes", std::vector<uint64_t>(8, T + 100), Split::Numeric},
        {"eight_nodes_one_large", {T + 100, 3 * T, T / 2, T, 100, T / 2, 100, T}, Split::Numeric},
        {"nine_nodes_two_large", {T / 2, 2 * T + 9, T / 4, T / 2, 2 * T, 64, T / 2, T / 4, 7},
         Split::NumericMissingRight},
        {"small_share", {T, 4 * T, 4 * T}, Split::Numeric},
        {"all_left", {2 * T + 7}, Split::AllLeft},
        {"all_right", {2 * T + 7}, Split::AllRight},
        {"few_right", {3 * T}, Split::Numeric, 62},
        {"categorical", {2 * T, 100}, Split::Categorical},
        {"bootstrap", {3 * T + 11, 2 * T}, Split::Numeric, 0, true},
    };
    for (const Case& c : cases) {
        SplitCandidate w = make_split(c.split);
        if (c.bin != 0) w.bin = c.bin;
        const uint64_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), uint64_t{0});
        ASSERT_LE(total, n_rows) << c.name;
        const std::vector<uint32_t> rows = random_rows(total, n_rows, c.bootstrap, 23);
        const auto [expected, expected_mid, jobs] = sweep_level(rows, c.sizes, w, data);
        for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
            platform::PoolScope scope(threads);
            std::vector<uint32_t> got = rows;
            std::vector<LevelPartitionJob> level = jobs;
            LevelPartitionScratch scratch;
            partition_level_rows(got, level, data, scratch, threads);
            const std::string where = c.name + " threads " + std::to_string(threads);
            ASSERT_EQ(got, expected) << where;
            for (size_t j = 0; j < level.size(); ++j) EXPECT_EQ(level[j].mid, expected_mid[j]) << where;
        }
        // The two steps by themselves, the sides found in 64-row pieces.
        const uint64_t n = std::min<uint64_t>(c.sizes[0], 1000);
        for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{65}, n}) {
            std::vector<uint32_t> swept(rows.begin(), rows.begin() + len), got = swept;
            const uint64_t m = partition_rows(swept, w, data);
            std::vector<uint64_t> bits((len + 63) / 64 + 1, ~uint64_t{0});
            for (uint64_t lo = 0; lo < len; lo += 64)
                split_sides(std::span<const uint32_t>(got).subspan(lo, std::min<uint64_t>(64, len - lo)), w, data,
                            bits.data() + lo / 64);
            std::vector<uint32_t> staged = got;
            EXPECT_EQ(swap_by_sides(got, bits.data()), m) << c.name << " length " << len;
            EXPECT_EQ(got, swept) << c.name << " length " << len;
            // The same swaps in stages of 128 rows, each from the last's front.
            uint64_t front = 0;
            for (uint64_t lo = 0; lo < len; lo += 128)
                front = swap_by_sides_range(staged, bits.data(), lo, std::min<uint64_t>(lo + 128, len), front);
            EXPECT_EQ(front, m) << c.name << " length " << len;
            EXPECT_EQ(staged, swept) << c.name << " length " << len;
        }
    }
}

// partition_rows against the plain swap sweep, written out with its branch:
// every split kind, missing rows on either side, empty, one-row and
// word-sized ranges (the sweep takes 64 rows at a time), shuffled and
// repeated rows.
TEST(LevelPartition, PartitionRowsIsTheSwapSweep) {
    const uint64_t n_rows = 5000;
    const BinnedData data = make_binned(
        n_rows, {ColumnSpec{64, false, 0.1}, ColumnSpec{8, false, 0.0}, ColumnSpec{9, true, 0.05}}, 7);
    auto reference = [&](std::vector<uint32_t>& rows, const SplitCandidate& w) {
        uint64_t m = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (split_goes_left(w, data, rows[i])) std::swap(rows[m++], rows[i]);
        return m;
    };
    SplitCandidate above_every_bin = make_split(Split::Numeric);
    above_every_bin.bin = 1000;
    std::vector<SplitCandidate> splits;
    for (Split kind : {Split::Numeric, Split::NumericMissingRight, Split::AllLeft, Split::AllRight,
                       Split::Categorical})
        splits.push_back(make_split(kind));
    splits.push_back(above_every_bin);
    std::mt19937_64 rng(5);
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{17}, uint64_t{64}, uint64_t{65}, uint64_t{128},
                          uint64_t{4999}}) {
        for (bool repeated : {false, true}) {
            std::vector<uint32_t> rows(size);
            std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_rows - 1));
            for (auto& r : rows) r = repeated ? pick(rng) % 50 : pick(rng);
            for (const SplitCandidate& w : splits) {
                std::vector<uint32_t> expected = rows, got = rows;
                const uint64_t m = reference(expected, w);
                EXPECT_EQ(partition_rows(got, w, data), m) << size;
                EXPECT_EQ(got, expected) << size << " feature " << w.feature << " bin " << w.bin;
            }
        }
    }
}

// The right side really is scrambled by the sweep: a plain stable partition
// would not pass the test above.
TEST(LevelPartition, SweepLeavesTheRightSideOutOfOrder) {
    const BinnedData data = make_binned(20000, {ColumnSpec{64, false, 0.0}}, 5);
    SplitCandidate w;
    w.bin = 31;
    std::vector<uint32_t> rows(20000);
    std::iota(rows.begin(), rows.end(), 0u);
    const uint64_t mid = partition_rows(rows, w, data);
    EXPECT_FALSE(std::is_sorted(rows.begin() + mid, rows.end()));
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.begin() + mid));
}

}  // namespace
}  // namespace korvane
