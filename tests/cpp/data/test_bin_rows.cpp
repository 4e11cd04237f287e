/*
 * Checks how rows are binned against edges that already exist, and how quantile columns are added
 * to or replaced in finished binned data. Most cases start from edges made by binned_data_new, bin
 * a row-major value matrix, and compare the feature-major and row-major results cell by cell. The
 * cases that change a BinnedData follow each change with a full rebuild of the non-missing index,
 * because offsets, row lists and flags must move together. The row-major copy is dropped by such a
 * change and has to be requested again.
 */
#include "data/bin_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/binned_check.hpp"
#include "data/binning.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Edges = std::vector<std::vector<double>>;

// Training data: 6 rows, a numeric column, a categorical column, a numeric
// column with missing values.
BinnedData small_data() {
    // Column 2 lacks values in rows 0 and 3, so it owns four index entries; later tests count on
    // that. The flag list stops after column 1, which leaves column 2 numeric.
    const std::vector<double> x = {1, 2, NaN,  //
                                   2, 4, 5,    //
                                   3, 2, 6,    //
                                   4, 8, NaN,  //
                                   5, 4, 7,    //
                                   6, 2, 8};
    return binned_data_new(x, 6, 3, 3, {false, true}, 0);
}

TEST(BinRows, ValueRules) {
    const Edges edges = {{1, 3, 5}, {2, 4, 8}, {}};
    const std::vector<bool> cat = {false, true};
    // Rows: below/at/between/above for the numeric column; known/unknown
    // levels for the categorical one (4.5 is code 4); anything for the
    // edge-less column.
    const std::vector<double> x = {0.5, 2, 1,    //
                                   3, 4.5, 1,    //
                                   4, 8, NaN,    //
                                   9, NaN, 2,    //
                                   NaN, 3, 0};
    // The bin is the first edge not below the value: 3 hits edge 3 and gives 1, 4 falls to edge 5
    // and gives 2. 9 lies above the last edge and is clamped to the last bin.
    const std::vector<uint16_t> numeric = {0, 1, 2, 2, MISSING_BIN};
    // A category must match an edge after truncation: 4.5 becomes 4 and gives 1, while 3 is not
    // listed and becomes missing rather than going to a neighbouring bin.
    const std::vector<uint16_t> category = {0, 1, 2, MISSING_BIN, MISSING_BIN};
    EXPECT_EQ(apply_edges_to_column(0, x, 5, 3, edges, cat), numeric);
    EXPECT_EQ(apply_edges_to_column(1, x, 5, 3, edges, cat), category);
    // Column 2 has no edges to search, so even its ordinary numbers come out as missing.
    EXPECT_EQ(apply_edges_to_column(2, x, 5, 3, edges, cat), std::vector<uint16_t>(5, MISSING_BIN));

    std::vector<uint16_t> fm = bin_rows_feature_major(x, 5, 3, edges, cat);
    std::vector<uint16_t> rm = bin_rows_row_major(x, 5, 3, edges, cat);
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(fm[r], numeric[r]);
        EXPECT_EQ(fm[5 + r], category[r]);
        // The same cell sits at r * 3 + f in one layout and at f * 5 + r in the other.
        for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(rm[r * 3 + f], fm[f * 5 + r]);
    }
    // Four rows of zero columns hold no cells, so the result is empty.
    EXPECT_TRUE(bin_rows_row_major({}, 4, 0, {}, {}).empty());
}

TEST(BinRows, ParallelBinningDoesNotDependOnThreads) {
    const std::size_t rows = 5000, cols = 7;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::vector<double> x(rows * cols);
    // A NaN in each ninth cell reaches all columns, as 9 and 7 share no factor. Rounding makes
    // many ties, so values often land exactly on an edge.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 9 == 0 ? NaN : std::round(normal(rng) * 5);
    // The edges are fixed before the values are shifted. Afterwards a numeric 4 is 4.25 and lies
    // off the whole-number edges, while in the categorical columns 0 and 2 it still truncates to
    // level 4.
    BinnedData d = binned_data_new(x, rows, cols, 16, {true, false, true}, 0);
    // New rows include values the edges never saw.
    for (double& v : x) v += 0.25 * (v > 3);
    std::vector<uint16_t> fm1, rm1, fm8, rm8;
    {
        // The braces destroy this scope object before the next one is made, so the two pool sizes
        // do not overlap.
        platform::PoolScope pool(1);
        fm1 = bin_rows_feature_major(x, rows, cols, d.bin_edges, d.is_categorical);
        rm1 = bin_rows_row_major(x, rows, cols, d.bin_edges, d.is_categorical);
    }
    {
        platform::PoolScope pool(8);
        fm8 = bin_rows_feature_major(x, rows, cols, d.bin_edges, d.is_categorical);
        rm8 = bin_rows_row_major(x, rows, cols, d.bin_edges, d.is_categorical);
    }
    EXPECT_EQ(fm1, fm8);
    EXPECT_EQ(rm1, rm8);
    // The feature-major columns (branch-free search) and the row-major rows
    // (the plain rule) agree value for value.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t f = 0; f < cols; ++f)
            ASSERT_EQ(rm8[r * cols + f], fm8[f * rows + r]) << r << " " << f;
    for (std::size_t f = 0; f < cols; ++f)
        EXPECT_EQ(apply_edges_to_column(f, x, rows, cols, d.bin_edges, d.is_categorical),
                  std::vector<uint16_t>(fm8.begin() + f * rows, fm8.begin() + (f + 1) * rows));
}

TEST(BinRows, TrainingRowsBinTheSameAgain) {
    const std::vector<double> x = {1, 2, NaN, 2, 4, 5, 3, 2, 6, 4, 8, NaN, 5, 4, 7, 6, 2, 8};
    BinnedData d = small_data();
    // small_data sets no level cap and has three levels, so no training row sits in an overflow
    // bin. New rows turn an unlisted level into missing, so a column that used its overflow bin
    // would not reproduce this way.
    EXPECT_EQ(bin_rows_feature_major(x, 6, 3, d.bin_edges, d.is_categorical), d.bin_indices);
    std::vector<uint16_t> lookup = bin_lookup_rows(x, 6, 3, d.is_categorical, d.bin_edges);
    EXPECT_EQ(lookup, d.cll_hash_bins);
    // Unknown categories in new rows are missing, numeric columns stay 0.
    const std::vector<double> fresh = {7, 3, 1, 1, NaN, 1};
    // The result is feature-major: the middle pair is column 1, where 3 is not among the levels 2,
    // 4, 8 and the second row is NaN.
    EXPECT_EQ(bin_lookup_rows(fresh, 2, 3, d.is_categorical, d.bin_edges),
              (std::vector<uint16_t>{0, 0, MISSING_BIN, MISSING_BIN, 0, 0}));
}

TEST(BinRows, SingleValueRules) {
    BinnedData d;
    d.bin_edges = {{2, 3}};
    // The bin is signed so that -1 can mean no bin: 2.7 truncates to 2 and gives 0, while 1.6
    // truncates to 1, which is not an edge.
    struct Case {
        double x;
        int64_t bin;
    };
    // A value is its code truncated toward zero, as binning takes it.
    for (Case c : {Case{2.0, 0}, Case{2.7, 0}, Case{2.3, 0}, Case{3.2, 1}, Case{3.99, 1}, Case{1.6, -1},
                   Case{NaN, -1}, Case{-5, -1}}) {
        std::vector<double> row = {c.x};
        EXPECT_EQ(category_bin_of_value(0, row, d), c.bin) << c.x;
    }
    const std::vector<double> e = {1, 3, 5};
    // Values above the last edge share its bin, so 99 gives 2 like 3.5. NaN and an empty edge list
    // give no value instead of a bin number.
    EXPECT_EQ(numeric_bin_of_value(e, 0.0), 0u);
    EXPECT_EQ(numeric_bin_of_value(e, 3.0), 1u);
    EXPECT_EQ(numeric_bin_of_value(e, 3.5), 2u);
    EXPECT_EQ(numeric_bin_of_value(e, 99.0), 2u);
    EXPECT_FALSE(numeric_bin_of_value(e, NaN).has_value());
    EXPECT_FALSE(numeric_bin_of_value({}, 1.0).has_value());
}

TEST(BinRows, AppendQuantileColumns) {
    BinnedData d = small_data();
    ensure_row_major_bins(d);
    const auto lookup_before = d.cll_hash_bins;
    append_quantile_columns(d, {std::vector<double>(6, NaN), std::vector<double>(6, 2.5),
                                {6, 5, NaN, 3, 2, 1}},
                            4);
    // The old copy was laid out for three columns per row, so it cannot serve six;
    // ensure_row_major_bins has to run again below.
    EXPECT_TRUE(d.row_major_bins.empty());
    EXPECT_EQ(d.n_features, 6u);
    EXPECT_EQ(d.n_raw_features, 6u);
    EXPECT_EQ(d.bin_edges[3], std::vector<double>{0.0});
    EXPECT_EQ(d.bin_edges[4], std::vector<double>{2.5});
    EXPECT_EQ(d.bin_edges[5], (std::vector<double>{2, 3, 5, 6}));
    // Six rows per column put column 3 at cells 18 to 23 and column 5 at 30 to 35. With edges 2,
    // 3, 5, 6 the value 6 gives 3, and both 2 and 1 give 0.
    EXPECT_EQ(std::vector<uint16_t>(d.bin_indices.begin() + 18, d.bin_indices.begin() + 24),
              std::vector<uint16_t>(6, MISSING_BIN));
    EXPECT_EQ(std::vector<uint16_t>(d.bin_indices.begin() + 30, d.bin_indices.end()),
              (std::vector<uint16_t>{3, 2, MISSING_BIN, 1, 0, 0}));
    EXPECT_EQ(d.is_categorical[5], false);
    // The lookup bins and their counts still cover just the three original columns; appended
    // columns do not enter them.
    EXPECT_EQ(d.cll_hash_bins, lookup_before);
    EXPECT_EQ(d.cll_n_bins.size(), 3u);
    testing::expect_index_consistent(d);
    ensure_row_major_bins(d);
    ASSERT_EQ(d.row_major_bins.size(), 36u);
    EXPECT_EQ(d.row_major_bins[0 * 6 + 5], 3);
    EXPECT_EQ(d.row_major_bins[2 * 6 + 5], MISSING_BIN);
}

TEST(BinRows, AppendToSeparateMatrices) {
    const std::vector<std::vector<double>> cols = {{1, NaN, 7}, {4, 5, 2}, {0, 0, 0}};
    std::vector<uint16_t> out = {42};
    // The 42 shows that existing content is kept. 7 is clamped to the last bin, 1. With an empty
    // edge list the values take bin 0 here, unlike in apply_edges_to_column, where they are
    // missing.
    append_binned_columns(out, 3, cols, {{2, 6}, {}});  // two edge lists: two columns
    EXPECT_EQ(out, (std::vector<uint16_t>{42, 0, MISSING_BIN, 1, 0, 0, 0}));

    std::vector<uint16_t> cats;
    append_category_columns(cats, 3, cols, {{1, 7}, {}});
    // Unknown values take the overflow bin len(list); an empty list gives 0.
    EXPECT_EQ(cats, (std::vector<uint16_t>{0, MISSING_BIN, 1, 0, 0, 0}));
}

TEST(BinRows, SetQuantileColumnKeepsTheIndex) {
    BinnedData d = small_data();
    // With false the column is added at the end and its index, 3, is returned; with true the given
    // column is replaced in place.
    const uint64_t score = set_quantile_column(d, false, 0, std::vector<double>{1, 2, 3, 4, 5, 6}, 2);
    EXPECT_EQ(score, 3u);
    EXPECT_EQ(d.n_features, 4u);
    testing::expect_index_consistent(d);
    const auto offsets = d.non_missing_offsets;
    const auto rows = d.non_missing_row_indices;

    // No missing before or after: the index is untouched.
    ensure_row_major_bins(d);
    EXPECT_EQ(set_quantile_column(d, true, score, std::vector<double>{6, 5, 4, 3, 2, 1}, 2), score);
    EXPECT_TRUE(d.row_major_bins.empty());
    EXPECT_EQ(d.non_missing_offsets, offsets);
    EXPECT_EQ(d.non_missing_row_indices, rows);
    EXPECT_EQ(d.bin_edges[score], (std::vector<double>{4, 6}));
    testing::expect_index_consistent(d);

    // A NaN appears: the column gets entries for its other rows.
    set_quantile_column(d, true, score, std::vector<double>{6, NaN, 4, 3, 2, 1}, 2);
    EXPECT_TRUE(d.feature_has_missing[score]);
    // Six rows less one NaN leave five entries in the range of column 3.
    EXPECT_EQ(d.non_missing_offsets[4] - d.non_missing_offsets[3], 5u);
    testing::expect_index_consistent(d);

    // A categorical raw column becomes numeric; then a column loses its
    // missing values and its index range empties.
    set_quantile_column(d, true, 1, std::vector<double>{1, 1, 2, 2, 3, 3}, 8);
    EXPECT_FALSE(d.is_categorical[1]);
    EXPECT_EQ(d.n_features, 4u);
    testing::expect_index_consistent(d);
    // Column 2 gives up its four entries while column 3 still holds five behind them, so those
    // entries and the later offsets must move down.
    set_quantile_column(d, true, 2, std::vector<double>{1, 2, 3, 4, 5, 6}, 8);
    EXPECT_FALSE(d.feature_has_missing[2]);
    EXPECT_EQ(d.non_missing_offsets[3], d.non_missing_offsets[2]);
    testing::expect_index_consistent(d);
}

}  // namespace
}  // namespace korvane
