/*
 * Tests the merging of a column's ordered bins into at most a target number of contiguous groups,
 * picked from the targets of the rows in them. The small cases build a Column by hand and go
 * through the merge helper, which yields either nothing, for a column to be left as it is, or new
 * edges plus a map from old bin to new bin. Expected results come from hand-worked inputs, a brute
 * force search, and repeated rows standing in for weights. The last test follows the whole path:
 * bin raw data, turn labels into targets, rewrite the binned data in place.
 */
#include "data/supervised_merge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "data/binned_check.hpp"
#include "data/binning.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One column of `nb` bins with edges 10, 20, ...; row r sits in bins[r].
struct Column {
    std::vector<uint16_t> bins;
    std::vector<std::vector<double>> edges;
};

Column column_of(std::vector<uint16_t> bins, std::size_t nb) {
    // The inner braces of {{}} make one empty edge list, so edges[0] exists before the loop fills
    // it.
    Column c{std::move(bins), {{}}};
    for (std::size_t b = 0; b < nb; ++b) c.edges[0].push_back(10.0 * (b + 1));
    return c;
}

// Fixes what the tests share: feature 0, one row per entry of bins, and the constant 1.0 that
// best_partition_map adds to a group's row count. targets holds k values per row, row after row.
std::optional<BinMerge> merge(const Column& c, uint64_t target_bins, uint64_t k,
                              const std::vector<double>& targets, double beta,
                              std::vector<bool> cat = {}) {
    return merge_bins_supervised(0, c.bins, c.edges, cat, target_bins, c.bins.size(), k, targets,
                                 1.0, beta);
}

TEST(SupervisedMerge, WorkedExample) {
    Column c = column_of({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    const std::vector<double> y = {-1, -1, -1, -1, 1, 1, 1, 1};
    // The target is an upper limit, so 2 and 3 give the same answer. By the score in
    // best_partition_map, the cut after bin 3 gives (16 - 4) / 5 = 2.4 per group. Splitting one
    // half again into 2 + 2 rows would replace 2.4 by 2 * (4 - 2) / 3 = 1.33.
    for (uint64_t t : {2u, 3u}) {
        auto m = merge(c, t, 1, y, 1.0);
        ASSERT_TRUE(m) << t;
        EXPECT_EQ(m->edges, (std::vector<double>{40, 80})) << t;
        EXPECT_EQ(m->map, (std::vector<uint16_t>{0, 0, 0, 0, 1, 1, 1, 1})) << t;
    }
}

// Weighted rows merge as the same rows repeated weight times (a weight-0
// row with any label counting for nothing).
TEST(SupervisedMerge, WeightsCountAsRepeatedRows) {
    std::mt19937_64 gen(3);
    std::uniform_int_distribution<int> bin(0, 11), weight(0, 3);
    std::normal_distribution<double> noise;
    std::vector<uint16_t> bins, dup_bins;
    std::vector<double> y, w, dup_y;
    for (int r = 0; r < 60; ++r) {
        const auto b = static_cast<uint16_t>(bin(gen));
        const int k = weight(gen);
        const double label = 0.3 * b + noise(gen);
        bins.push_back(b);
        // A label of 1000 would shift the mean, and with it the targets, if a zero-weight row
        // leaked in. The repeated data has no copy of such a row, so the two results would then
        // differ.
        y.push_back(k == 0 ? 1000.0 : label);
        w.push_back(k);
        for (int c = 0; c < k; ++c) dup_bins.push_back(b), dup_y.push_back(label);
    }
    const MergeTargets weighted = supervised_merge_targets(y, "regression", w);
    const MergeTargets repeated = supervised_merge_targets(dup_y, "regression");
    // beta: the (weighted) mean squared target, as apply_supervised_merge forms it.
    double wsq = 0.0, total = 0.0, sq = 0.0;
    // A weighted target carries its weight as a factor. With weight 2 and deviation 3 the value is
    // 6 and the term 36 / 2 = 18, the same as two repeated rows adding 9 each. Skipping weight 0
    // avoids a division by zero.
    for (std::size_t r = 0; r < y.size(); ++r)
        if (w[r] > 0.0) wsq += weighted.values[r] * weighted.values[r] / w[r], total += w[r];
    for (double v : repeated.values) sq += v * v;
    const Column wc = column_of(bins, 12), dc = column_of(dup_bins, 12);
    const auto a = merge_bins_supervised(0, wc.bins, wc.edges, {}, 4, wc.bins.size(), 1, weighted.values, 1.0,
                                         wsq / total, weighted.weights);
    const auto b = merge(dc, 4, 1, repeated.values, sq / double(dup_y.size()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->map, b->map);
    EXPECT_EQ(a->edges, b->edges);
}

// Brute force over every way to cut nb bins into at most t contiguous
// groups; random targets make ties between partitions vanishingly rare.
std::vector<uint16_t> best_partition_map(const Column& c, uint64_t t, uint64_t k,
                                         const std::vector<double>& targets, double beta) {
    const std::size_t nb = c.edges[0].size();
    std::vector<double> cnt(nb, 0.0), sum(nb * k, 0.0);
    for (std::size_t r = 0; r < c.bins.size(); ++r) {
        cnt[c.bins[r]] += 1.0;
        for (uint64_t j = 0; j < k; ++j) sum[c.bins[r] * k + j] += targets[r * k + j];
    }
    double best = -INFINITY;
    uint32_t best_mask = 0;
    // nb - 1 possible cuts give 2^(nb-1) masks, 2048 for 12 bins. A mask with p bits set makes p +
    // 1 groups, so t = 2 admits masks with at most one bit.
    for (uint32_t mask = 0; mask < (1u << (nb - 1)); ++mask) {  // bit i: cut after bin i
        if (uint64_t(__builtin_popcount(mask)) + 1 > t) continue;
        double total = 0.0, n = 0.0;
        std::vector<double> s(k, 0.0);
        for (std::size_t b = 0; b < nb; ++b) {
            n += cnt[b];
            for (uint64_t j = 0; j < k; ++j) s[j] += sum[b * k + j];
            if (b + 1 == nb || (mask >> b & 1)) {
                double s2 = 0.0;
                for (double v : s) s2 += v * v;
                // A group without rows adds 0 / 1 = 0, so moving a cut across empty bins leaves
                // the total unchanged.
                total += (s2 - n * beta) / (n + 1.0);
                n = 0.0;
                std::fill(s.begin(), s.end(), 0.0);
            }
        }
        // The margin keeps rounding noise from replacing an equal partition found earlier. Masks
        // rise, so the lowest of a tie stays: equal cuts after bins 3, 4 and 5 are masks 8, 16 and
        // 32, and 8 wins, the earliest boundary.
        if (total > best + 1e-9) {
            best = total;
            best_mask = mask;
        }
    }
    std::vector<uint16_t> map(nb);
    // Counts the cuts passed so far: mask 8 gives 0 for bins 0 to 3 and 1 from bin 4 on.
    for (std::size_t b = 1; b < nb; ++b) map[b] = map[b - 1] + (best_mask >> (b - 1) & 1);
    return map;
}

TEST(SupervisedMerge, MatchesBruteForce) {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> bin_of(0, 11);
    for (int trial = 0; trial < 40; ++trial) {
        // nb runs from 8 to 12 and t from 2 to 5, since a column of 7 bins or fewer, or with no
        // more bins than the target, yields no merge and would fail the assertion below.
        const std::size_t nb = 8 + trial % 5, rows = 30 + trial;
        const uint64_t t = 2 + trial % 4, k = trial % 3 == 0 ? 3 : 1;
        std::vector<uint16_t> bins(rows);
        for (auto& b : bins) b = static_cast<uint16_t>(bin_of(rng) % nb);
        Column c = column_of(bins, nb);
        std::vector<double> targets(rows * k);
        // The shift goes up and down along the bins instead of making one step. For nb = 8, bins
        // 2, 5 and 7 get +1.5 because 3 * bin % 8 exceeds 4 there; the rest get -1.0.
        for (std::size_t r = 0; r < rows; ++r)
            for (uint64_t j = 0; j < k; ++j)
                targets[r * k + j] = normal(rng) + (bins[r] * 3 % nb > nb / 2 ? 1.5 : -1.0);
        const double beta = 0.8;
        auto m = merge(c, t, k, targets, beta);
        ASSERT_TRUE(m) << trial;
        EXPECT_EQ(m->map, best_partition_map(c, t, k, targets, beta)) << "trial " << trial;
        ASSERT_EQ(m->edges.size(), size_t(m->map.back()) + 1);
        // Each new edge is the upper edge of its group's last old bin.
        for (std::size_t b = 0; b < nb; ++b) {
            if (b + 1 == nb || m->map[b + 1] != m->map[b]) {
                EXPECT_EQ(m->edges[m->map[b]], c.edges[0][b]);
            }
        }
    }
}

TEST(SupervisedMerge, ConstantTargetCollapsesToOneBin) {
    Column c = column_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10);
    // With zero targets and beta 0, all partitions score 0, so the tie rule alone decides: one
    // bin, which keeps the last edge.
    auto m = merge(c, 4, 1, std::vector<double>(10, 0.0), 0.0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->edges, std::vector<double>{100});
    EXPECT_EQ(m->map, std::vector<uint16_t>(10, 0));
}

TEST(SupervisedMerge, EmptyBinsJoinTheEarlierGroupBoundary) {
    // Bins 4 and 5 hold no rows; the boundary goes as early as possible.
    Column c = column_of({0, 1, 2, 3, 6, 7, 8, 9}, 10);
    // Cuts after bins 3, 4 and 5 score the same, so 40, 50 and 60 are equal candidates for the
    // first edge.
    auto m = merge(c, 2, 1, {-1, -1, -1, -1, 1, 1, 1, 1}, 1.0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->edges, (std::vector<double>{40, 100}));
    EXPECT_EQ(m->map, (std::vector<uint16_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
}

TEST(SupervisedMerge, ColumnsLeftAlone) {
    const std::vector<double> y(8, 1.0);
    Column eight = column_of({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    EXPECT_FALSE(merge(eight, 2, 1, y, 1.0, {true}));  // categorical
    EXPECT_FALSE(merge(eight, 8, 1, y, 1.0));          // no more bins than the target
    // The eighth row goes back to bin 0, so the rows still match the 8 targets while there are 7
    // edges.
    Column seven = column_of({0, 1, 2, 3, 4, 5, 6, 0}, 7);
    EXPECT_FALSE(merge(seven, 2, 1, y, 1.0));          // 7 bins or fewer
    // 1000 x 1000 x 100 exceeds the work cap; 400 x 400 x 100 does not.
    Column wide = column_of(std::vector<uint16_t>(8, 0), 1000);
    EXPECT_FALSE(merge(wide, 100, 1, y, 1.0));
    Column narrower = column_of(std::vector<uint16_t>(8, 0), 400);
    EXPECT_TRUE(merge(narrower, 100, 1, y, 1.0));
}

TEST(SupervisedMerge, MulticlassTargetsAndMerge) {
    const std::vector<double> labels = {0, 0, 0, 0, 1, 1, 1, 1};
    // A target is 1 for the row's own class and 0 for the other, less the class share of 0.5. The
    // beta of 0.5 passed below is the squared target sum of a row, 0.25 + 0.25.
    MergeTargets t = supervised_merge_targets(labels, "multiclass");
    ASSERT_EQ(t.k, 2u);
    EXPECT_EQ(t.values, (std::vector<double>{0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5,  //
                                             -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5}));
    Column c = column_of({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    auto m = merge(c, 3, 2, t.values, 0.5);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->map, (std::vector<uint16_t>{0, 0, 0, 0, 1, 1, 1, 1}));

    // Labels truncated, NaN and negatives count as class 0.
    MergeTargets u = supervised_merge_targets(std::vector<double>{0, 2.7, NaN, -1}, "multiclass");
    // The classes are 0, 2, 0, 0, so k is 3 although class 1 has no rows, and the shares are 0.75,
    // 0 and 0.25. Row 1 gives 0 - 0.75, 0 - 0 and 1 - 0.25.
    ASSERT_EQ(u.k, 3u);
    EXPECT_EQ(std::vector<double>(u.values.begin() + 3, u.values.begin() + 6),
              (std::vector<double>{-0.75, 0.0, 0.75}));
    EXPECT_EQ(std::vector<double>(u.values.begin() + 9, u.values.end()),
              (std::vector<double>{0.25, 0.0, -0.25}));

    MergeTargets r = supervised_merge_targets(std::vector<double>{1, 2, 6}, "regression");
    EXPECT_EQ(r.k, 1u);
    EXPECT_EQ(r.values, (std::vector<double>{-2, -1, 3}));
}

TEST(SupervisedMerge, ImpossibleClassCountIsAnError) {
    // The second literal rounds to 2^64 as a double, just past the uint64_t range; the third is
    // 2^32, which for 1000 rows would mean about 4.3e12 target values.
    for (double label : {1e300, 18446744073709551615.0, 4294967296.0}) {
        std::vector<double> y(1000, 0.0);
        y[5] = label;
        EXPECT_THROW(supervised_merge_targets(y, "multiclass"), std::length_error) << label;
    }
    // Large but feasible.
    std::vector<double> y = {0, 0, 9999};
    EXPECT_EQ(supervised_merge_targets(y, "multiclass").k, 10000u);
}

TEST(SupervisedMerge, AppliedToBinnedData) {
    // Column 0: 40 distinct values with a step in the target; column 1
    // categorical; every 7th row missing in column 0.
    const std::size_t rows = 40;
    std::vector<double> x(rows * 2), y(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        x[r * 2] = r % 7 == 3 ? NaN : double(r);
        x[r * 2 + 1] = double(r % 3);
        y[r] = r < 13 ? 0.0 : r < 30 ? 5.0 : 1.0;
    }
    BinnedData before = binned_data_new(x, rows, 2, 20, {false, true}, 0);
    ASSERT_EQ(before.bin_edges[0].size(), 20u);
    MergeTargets t = supervised_merge_targets(y, "regression");
    // The merge rewrites its argument, so two copies are needed to compare one thread with eight.
    BinnedData serial = before, parallel = before;
    {
        platform::PoolScope pool(1);
        apply_supervised_merge(serial, t, 4);
    }
    {
        platform::PoolScope pool(8);
        apply_supervised_merge(parallel, t, 4);
    }
    testing::expect_same_binned(serial, parallel);
    const BinnedData& d = parallel;
    testing::expect_index_consistent(d);
    EXPECT_EQ(d.bin_edges[1], before.bin_edges[1]);
    const std::vector<double>& e = d.bin_edges[0];
    EXPECT_LE(e.size(), 4u);
    EXPECT_GE(e.size(), 2u);
    EXPECT_EQ(e.back(), before.bin_edges[0].back());
    for (std::size_t r = 0; r < rows; ++r) {
        // Bin indices are stored column after column, so entry r is row r of column 0.
        uint16_t b = d.bin_indices[r];
        if (std::isnan(x[r * 2])) {
            EXPECT_EQ(b, MISSING_BIN);
            continue;
        }
        // Every row's new bin holds it under the merged edges.
        ASSERT_LT(b, e.size());
        EXPECT_LE(x[r * 2], e[b]);
        if (b > 0) {
            EXPECT_GT(x[r * 2], e[b - 1]);
        }
    }
    // Rows well inside different target plateaus end in different groups.
    EXPECT_NE(d.bin_indices[5], d.bin_indices[20]);
    // Groups are contiguous and row 20 lies between rows 5 and 36, so these two checks also put
    // rows 5 and 36 apart.
    EXPECT_NE(d.bin_indices[20], d.bin_indices[36]);
}

}  // namespace
}  // namespace korvane
