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

struct PartitionCase {
    std::string name;
    std::vector<uint64_t> sizes;  // consecutive nodes of the buffer
    Split split;
    bool bootstrap;  // a list drawn with replacement (repeated rows)
};

// Every node comes out exactly as the serial swap sweep leaves it: left rows
// in order, right rows as the swaps leave them, at block boundaries, for
// empty sides and next to small nodes, on 1 and 8 threads, with blocks from
// 32 of them and with none.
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
        std::mt19937_64 rng(11);
        std::vector<uint32_t> rows(total);
        if (pc.bootstrap) {
            std::uniform_int_distribution<uint32_t> pick(0, uint32_t(n_rows - 1));
            for (auto& r : rows) r = pick(rng);
        } else {
            std::vector<uint32_t> all(n_rows);
            std::iota(all.begin(), all.end(), 0u);
            std::shuffle(all.begin(), all.end(), rng);
            std::copy_n(all.begin(), total, rows.begin());
        }
        std::vector<uint32_t> expected = rows;
        std::vector<uint64_t> expected_mid;
        std::vector<LevelPartitionJob> jobs;
        uint64_t at = 0;
        for (uint64_t n : pc.sizes) {
            std::span<uint32_t> node(expected.data() + at, n);
            expected_mid.push_back(at + partition_rows(node, w, data));
            jobs.push_back(LevelPartitionJob{at, at + n, &w});
            at += n;
        }
        for (size_t threads : {size_t{1}, size_t{8}})
        for (uint64_t from : {BLOCKS_FROM, LEVEL_BLOCKS_NEVER}) {
            platform::PoolScope scope(threads);
            std::vector<uint32_t> got = rows;
            std::vector<LevelPartitionJob> level = jobs;
            LevelPartitionScratch scratch;
            partition_level_rows(got, level, data, scratch, threads, from);
            const std::string where =
                pc.name + " threads " + std::to_string(threads) + " blocks from " + std::to_string(from);
            ASSERT_EQ(got, expected) << where;
            for (size_t j = 0; j < level.size(); ++j) EXPECT_EQ(level[j].mid, expected_mid[j]) << where;
        }
    }
}

// partition_rows against the plain swap sweep, written out with its branch:
// every split kind, missing rows on either side, empty and one-row ranges,
// shuffled and repeated rows.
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
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{17}, uint64_t{4999}}) {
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
