#include "data/numeric_column.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/bin_rule.hpp"
#include "data/binning.hpp"
#include "data/column_kinds.hpp"
#include "data/quantile_edges.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

using testing::bits_of;

// The plain steps: edges of the non-NaN values, then each value's lower
// bound by the rule.
struct Expected {
    std::vector<double> edges;
    std::vector<uint16_t> bins;
    uint64_t non_missing = 0;
};

Expected plain_binning(const std::vector<double>& col, uint64_t bin_count) {
    Expected e;
    std::vector<double> present;
    for (double v : col)
        if (!std::isnan(v)) present.push_back(v);
    e.non_missing = present.size();
    e.edges = quantile_edges_unsorted(present, bin_count);
    for (double v : col) e.bins.push_back(numeric_bin(v, e.edges));
    return e;
}

// The column binner against the plain steps, bit for bit, over every kind
// of column, row counts on both sides of its bucket path, and bin counts
// from the smallest to more than the distinct values.
TEST(NumericColumn, MatchesThePlainSteps) {
    for (const auto& kind : testing::column_kinds()) {
        for (std::size_t n : {5000u, 16384u, 40000u, 70001u}) {
            const std::vector<double> col = testing::column_of(kind, n, 11);
            for (uint64_t bins : {1u, 2u, 3u, 63u, 255u, 1024u, 4097u}) {
                Expected want = plain_binning(col, bins);
                std::vector<uint16_t> out(n, 0x1234);
                NumericColumnBins got = bin_numeric_column(col, bins, out);
                const std::string where = kind.name + ", " + std::to_string(n) + " rows, " +
                                          std::to_string(bins) + " bins";
                ASSERT_EQ(bits_of(got.edges), bits_of(want.edges)) << where;
                ASSERT_EQ(out, want.bins) << where;
                ASSERT_EQ(got.non_missing, want.non_missing) << where;
            }
        }
    }
}

// The training binning of a matrix of those columns: the same bins and
// edges on one thread and on eight, and each column as the plain steps
// give it.
TEST(NumericColumn, MatrixBinningMatchesOnAnyThreadCount) {
    const auto& kinds = testing::column_kinds();
    const std::size_t rows = 20000, cols = kinds.size();
    std::vector<std::vector<double>> columns;
    for (std::size_t f = 0; f < cols; ++f) columns.push_back(testing::column_of(kinds[f], rows, unsigned(f)));
    std::vector<double> x(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t f = 0; f < cols; ++f) x[r * cols + f] = columns[f][r];
    for (std::size_t threads : {1u, 8u}) {
        platform::PoolScope pool(threads);
        BinnedData d = binned_data_new(x, rows, cols, 255, {}, 0);
        for (std::size_t f = 0; f < cols; ++f) {
            Expected want = plain_binning(columns[f], 255);
            ASSERT_EQ(bits_of(d.bin_edges[f]), bits_of(want.edges)) << kinds[f].name << ", " << threads;
            ASSERT_TRUE(std::equal(want.bins.begin(), want.bins.end(), d.bin_indices.begin() + f * rows))
                << kinds[f].name << ", " << threads << " threads";
            EXPECT_EQ(d.feature_non_missing_count[f], want.non_missing) << kinds[f].name;
        }
        ensure_row_major_bins(d);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t f = 0; f < cols; ++f)
                ASSERT_EQ(d.row_major_bins[r * cols + f], d.bin_indices[f * rows + r]) << r << ", " << f;
    }
}

}  // namespace
}  // namespace korvane
