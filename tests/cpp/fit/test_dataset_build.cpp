/*
 * Covers turning raw rows into a stored dataset and binning evaluation rows against it.
 * build_dataset picks a bin count from the row count, bins the columns and keeps the caller's
 * settings beside the result; build_dataset_eval_part then needs that finished dataset, because it
 * reuses its edges and levels.
 */
#include "fit/dataset_build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "data/bin_rows.hpp"
#include "data/binned_check.hpp"
#include "data/binning.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Repeatable filler: 7919 and 10007 share no factor, so the first 10007 cells are all different.
std::vector<double> ramp(std::size_t rows, std::size_t cols) {
    std::vector<double> x(rows * cols);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = double((i * 7919) % 10007);
    return x;
}

TEST(DatasetBuild, BinCountFollowsRowsAndNumBins) {
    struct Case {
        uint64_t num_bins, rows, expected;
    };
    // These cases follow a quarter of the rows, at least 32 and at most num_bins: 2000 rows give
    // 500, while 100 rows give 25 and are lifted to 32. Zero bins stays zero.
    for (Case c : {Case{256, 100, 32}, Case{256, 10000, 256}, Case{16, 100, 16},
                   Case{16, 100000, 16}, Case{256, 0, 32}, Case{0, 1000, 0}, Case{1000, 2000, 500}})
        EXPECT_EQ(base_bin_count(c.num_bins, c.rows), c.expected) << c.num_bins << " " << c.rows;

    // The supervised count is finer, as its bins are merged later. Few rows limit it to half their
    // number, 100 giving 50; with many rows 16 grows to 64 and 256 to 512, while 1000 stays.
    for (Case c : {Case{256, 100, 50}, Case{256, 10000, 512}, Case{16, 100000, 64},
                   Case{1000, 100000, 1000}, Case{256, 0, 32}, Case{0, 1000, 0}})
        EXPECT_EQ(supervised_bin_count(c.num_bins, c.rows), c.expected)
            << c.num_bins << " " << c.rows;

    // With 100 distinct values per column and 100 rows: 32 edges.
    std::vector<double> x(100);
    for (std::size_t i = 0; i < 100; ++i) x[i] = double(i);
    KorvaneDataset d = build_dataset(std::vector<double>(x), 100, 1, std::vector<double>(100, 1.0),
                                     {}, 256, 0, 0.0);
    EXPECT_EQ(d.binned.bin_edges[0].size(), 32u);
}

TEST(DatasetBuild, RecordFields) {
    std::vector<double> x = ramp(50, 3);
    // Cell 4 is row 1, column 1. It has to come back as NaN, which needs isnan since NaN never
    // compares equal.
    x[4] = NaN;
    std::vector<double> y(50, 2.0);
    // Copies are passed in so that x and y remain here for comparison. The negative pessimism is
    // there to be replaced by 0.
    KorvaneDataset d = build_dataset(std::vector<double>(x), 50, 3, std::vector<double>(y), {},
                                     300, 7, -1.0);
    // An empty list of categorical flags is filled up to one false per column.
    EXPECT_EQ(d.cat_features, std::vector<bool>(3, false));
    EXPECT_EQ(d.num_bins, 300u);  // the argument, not the count used
    EXPECT_EQ(d.max_cat_bins, 7u);
    EXPECT_EQ(d.n_rows, 50u);
    EXPECT_EQ(d.n_features_raw, 3u);
    EXPECT_EQ(d.binned.n_features, 3u);
    EXPECT_EQ(d.binned.split_pessimism, 0.0);
    EXPECT_EQ(d.y, y);
    ASSERT_EQ(d.x.size(), x.size());
    EXPECT_TRUE(std::isnan(d.x[4]));
    EXPECT_FALSE(d.eval_part.has_value());
    // The expected bins are built with 32, not 300: a quarter of 50 rows is below the floor of 32.
    testing::expect_same_binned(d.binned, [&] {
        BinnedData b = binned_data_new(x, 50, 3, 32, {}, 7);
        return b;
    }());

    // A NaN pessimism must also become 0; a valid one such as 0.75 below is kept.
    KorvaneDataset nan = build_dataset(std::vector<double>(x), 50, 3, std::vector<double>(y), {},
                                       256, 0, NaN);
    EXPECT_EQ(nan.binned.split_pessimism, 0.0);
    KorvaneDataset kept = build_dataset(std::vector<double>(x), 50, 3, std::vector<double>(y),
                                        {true, false, false}, 256, 0, 0.75);
    EXPECT_EQ(kept.binned.split_pessimism, 0.75);
    EXPECT_EQ(kept.cat_features, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(kept.binned.is_categorical[0]);
}

TEST(DatasetBuild, EvalPartUsesTrainingEdges) {
    // Column 0 categorical with levels 1, 2, 3; column 1 numeric.
    const std::vector<double> x = {1, 10, 2, 20, 3, 30, 1, 40, 2, 50, 3, 60};
    KorvaneDataset d = build_dataset(std::vector<double>(x), 6, 2, std::vector<double>(6, 0.0),
                                     {true, false}, 256, 0, 0.0);
    const std::vector<double> ex = {2, 5, 9, 35, NaN, 99};  // 9 is an unknown level
    DatasetEvalPart e = build_dataset_eval_part(d, std::vector<double>(ex), 3, {1, 2, 3});
    EXPECT_EQ(e.eval_rows, 3u);
    EXPECT_EQ(e.eval_y, (std::vector<double>{1, 2, 3}));
    ASSERT_EQ(e.eval_x.size(), ex.size());  // the rows themselves, NaN included
    // Compared byte by byte, because the NaN cell would make an ordinary comparison of equal
    // vectors fail.
    EXPECT_EQ(std::memcmp(e.eval_x.data(), ex.data(), ex.size() * sizeof(double)), 0);
    EXPECT_EQ(e.eval_bins, bin_rows_feature_major(ex, 3, 2, d.binned.bin_edges, d.binned.is_categorical));
    // Bins are stored column by column: the first three belong to the categorical column, where
    // the unknown level 9 and NaN are both missing; the last three place 5, 35 and 99 among the
    // training edges.
    EXPECT_EQ(e.eval_bins, (std::vector<uint16_t>{1, MISSING_BIN, MISSING_BIN, 0, 3, 5}));
    // The lookup bins match in the categorical column and hold 0 throughout the numeric one.
    EXPECT_EQ(e.eval_lookup_bins, (std::vector<uint16_t>{1, MISSING_BIN, MISSING_BIN, 0, 0, 0}));
}

}  // namespace
}  // namespace korvane
