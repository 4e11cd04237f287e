// The row-major copy takes one byte a bin exactly when every column fits
// (bins up to 255 without missing entries, up to 254 with them), and reads
// back as bin_indices either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/binned_fixture.hpp"
#include "data/binning.hpp"
#include "platform/parallel.hpp"

using namespace korvane;
using korvane::testing::ColumnSpec;
using korvane::testing::make_binned;

namespace {

// Every entry of the copy, decoded, equals the column-major bin.
void expect_transposition(const BinnedData& d, const std::string& where) {
    ASSERT_EQ(d.row_major_bins.size(), d.n_rows * d.n_features) << where;
    for (uint64_t r = 0; r < d.n_rows; ++r)
        for (uint64_t f = 0; f < d.n_features; ++f)
            ASSERT_EQ(d.row_major_bins[r * d.n_features + f], d.bin_indices[f * d.n_rows + r])
                << where << " row " << r << " feature " << f;
}

// The largest bin of the matrix, missing entries aside.
uint16_t largest_stored_bin(const BinnedData& d) {
    uint16_t top = 0;
    for (uint16_t v : d.bin_indices)
        if (v != MISSING_BIN) top = std::max(top, v);
    return top;
}

// Sets a column's largest bin (so the boundary value really occurs).
void put_bin(BinnedData& d, uint64_t f, uint64_t r, uint16_t bin) { d.bin_indices[f * d.n_rows + r] = bin; }

// 9000 rows of the columns, each column's largest slot occurring (a byte
// copy must hold it), with the row-major copy built.
BinnedData copied_with_largest_bins(const std::vector<ColumnSpec>& cols, uint64_t seed) {
    BinnedData d = make_binned(9000, cols, seed, false);
    for (uint64_t f = 0; f < d.n_features; ++f) put_bin(d, f, 4500, uint16_t(cols[f].n_bins - 1));
    ensure_row_major_bins(d);
    return d;
}

}  // namespace

TEST(RowMajorBins, OneByteExactlyWhenEveryColumnFits) {
    struct Case {
        std::string name;
        std::vector<ColumnSpec> cols;
        bool narrow;
    };
    const std::vector<Case> cases{
        {"256 slots without missing", {{256, false, 0.0}, {8, false, 0.0}}, true},
        {"255 slots with missing", {{255, false, 0.2}, {8, false, 0.0}}, true},
        {"254 categories with missing (255 slots)", {{255, true, 0.2}, {3, true, 0.0}}, true},
        {"256 slots with missing", {{256, false, 0.2}, {8, false, 0.0}}, false},
        {"257 slots without missing", {{8, false, 0.0}, {257, false, 0.0}}, false},
        {"256 categories (257 slots)", {{257, true, 0.0}}, false},
        {"many categories with missing", {{2000, true, 0.1}, {8, false, 0.0}}, false},
    };
    for (const Case& c : cases) {
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope pool(threads);
            const BinnedData d = copied_with_largest_bins(c.cols, 3);
            const std::string where = c.name + ", " + std::to_string(threads) + " threads";
            EXPECT_EQ(d.row_major_bins.narrow(), c.narrow) << where;
            expect_transposition(d, where);
            // The bound the histogram kernels drop their range check by.
            EXPECT_EQ(d.row_major_bins.bin_bound(),
                      c.narrow ? largest_stored_bin(d) : RowMajorBins::kWideLargestBin) << where;
            for (uint64_t f = 0; f < d.n_features; ++f) {
                const uint16_t largest = d.row_major_bins.largest_bin(f);
                if (!c.narrow) EXPECT_EQ(largest, RowMajorBins::kWideLargestBin) << where;
                else EXPECT_EQ(largest, d.feature_has_missing[f] ? 254 : 255) << where;
            }
        }
    }
}

// Bins that contradict the column's flags or slot count (a fault elsewhere)
// are carried as they are: the copy stays two bytes a bin.
TEST(RowMajorBins, BinsThatDoNotFitTheirColumnKeepTwoBytes) {
    struct Case {
        std::string name;
        uint16_t bin;  // put in row 7 of column 0 (8 slots, no missing)
    };
    for (const Case& c : {Case{"missing entry in a column without", MISSING_BIN}, Case{"bin 256", 256},
                          Case{"bin 300", 300}}) {
        BinnedData d = make_binned(100, {{8, false, 0.0}, {8, false, 0.3}}, 5, false);
        put_bin(d, 0, 7, c.bin);
        ensure_row_major_bins(d);
        EXPECT_FALSE(d.row_major_bins.narrow()) << c.name;
        expect_transposition(d, c.name);
    }
    // Bin 255 of a column stated to hold 8 slots and no missing entry still
    // fits a byte and reads back as 255.
    BinnedData d = make_binned(100, {{8, false, 0.0}, {8, false, 0.3}}, 5, false);
    put_bin(d, 0, 7, 255);
    ensure_row_major_bins(d);
    EXPECT_TRUE(d.row_major_bins.narrow());
    expect_transposition(d, "bin 255");
}

// A column binned again is written into the copy; a narrow copy whose new
// column does not fit goes wide, whole.
TEST(RowMajorBins, UpdatedColumnKeepsTheCopyExact) {
    struct Case {
        std::string name;
        uint16_t top;         // bin of row 3 in the new column 1
        bool missing;         // the new column has missing entries
        bool narrow_after;
    };
    const std::vector<Case> cases{
        {"fits", 200, false, true},
        {"255 without missing", 255, false, true},
        {"now with missing", 254, true, true},
        {"255 with missing", 255, true, false},
        {"two bytes", 400, false, false},
    };
    for (const Case& c : cases) {
        BinnedData d = make_binned(5000, {{16, false, 0.0}, {16, false, 0.0}, {40, false, 0.2}}, 9, false);
        ensure_row_major_bins(d);
        ASSERT_TRUE(d.row_major_bins.narrow());
        for (uint64_t r = 0; r < d.n_rows; ++r) put_bin(d, 1, r, uint16_t((r * 7) % 100));
        put_bin(d, 1, 3, c.top);
        if (c.missing) put_bin(d, 1, 11, MISSING_BIN);
        d.feature_has_missing[1] = c.missing;
        d.bin_edges[1].assign(c.top + 1u, 0.0);
        update_row_major_column(d, 1);
        EXPECT_EQ(d.row_major_bins.narrow(), c.narrow_after) << c.name;
        EXPECT_GE(d.row_major_bins.bin_bound(), largest_stored_bin(d)) << c.name;
        expect_transposition(d, c.name);
    }
    // Without a copy nothing is built.
    BinnedData none = make_binned(50, {{16, false, 0.0}}, 9, false);
    update_row_major_column(none, 0);
    EXPECT_TRUE(none.row_major_bins.empty());
}

// Asking for the two-byte copy replaces a one-byte one; the default keeps
// whichever copy is there.
TEST(RowMajorBins, WideCopyOnRequest) {
    BinnedData d = make_binned(300, {{16, false, 0.1}, {200, true, 0.0}}, 2, false);
    ensure_row_major_bins(d);
    ASSERT_TRUE(d.row_major_bins.narrow());
    ensure_row_major_bins(d, false);
    EXPECT_FALSE(d.row_major_bins.narrow());
    expect_transposition(d, "wide");
    ensure_row_major_bins(d);
    EXPECT_FALSE(d.row_major_bins.narrow());
    d.row_major_bins.clear();
    EXPECT_TRUE(d.row_major_bins.empty());
    ensure_row_major_bins(d);
    EXPECT_TRUE(d.row_major_bins.narrow());
    expect_transposition(d, "narrow again");
}

namespace {

// Every entry of the escaped copy against bin_indices: a byte per bin, 255
// for a missing entry, told apart from bin 255 by the row's missing mask.
void expect_escaped(const BinnedData& d, const std::string& where) {
    const RowMajorBins& rm = d.row_major_bins;
    ASSERT_TRUE(rm.escaped()) << where;
    for (uint64_t f = 0; f < d.n_features; ++f) {
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            const uint16_t bin = d.bin_indices[f * d.n_rows + r];
            const bool missing = bin == MISSING_BIN;
            ASSERT_EQ(rm.escaped_data()[r * d.n_features + f], missing ? 255 : bin)
                << where << " row " << r << " feature " << f;
            ASSERT_EQ((rm.missing_masks()[r] >> f) & 1, uint64_t{missing}) << where << " row " << r << " feature " << f;
        }
    }
}

}  // namespace

// Columns with missing entries and 256 slots make the copy two bytes; the
// escaped one-byte copy comes beside it exactly when every column's bins
// fit a byte and there are at most 64 columns (a row's missing mask), and
// never on a request for the two-byte copy alone.
TEST(RowMajorBins, EscapedCopyBesideTheTwoByteOne) {
    struct Case {
        std::string name;
        std::vector<ColumnSpec> cols;
        bool escaped;
    };
    std::vector<ColumnSpec> wide_table(64, ColumnSpec{8, false, 0.0});
    wide_table.push_back({256, false, 0.2});
    std::vector<ColumnSpec> widest_fitting(wide_table.begin() + 1, wide_table.end());
    const std::vector<Case> cases{
        {"256 slots with missing", {{256, false, 0.2}, {8, false, 0.0}}, true},
        {"255 categories with missing (256 slots)", {{256, true, 0.2}}, true},
        {"with fewer slots, with and without missing",
         {{256, false, 0.02}, {255, false, 0.1}, {256, false, 0.0}, {3, true, 0.3}},
         true},
        {"64 columns", widest_fitting, true},
        {"65 columns", wide_table, false},
        {"256 slots with missing beside 257 slots", {{256, false, 0.2}, {257, false, 0.0}}, false},
        {"257 slots with missing", {{257, false, 0.2}}, false},
    };
    for (const Case& c : cases) {
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope pool(threads);
            BinnedData d = copied_with_largest_bins(c.cols, 4);
            const std::string where = c.name + ", " + std::to_string(threads) + " threads";
            EXPECT_FALSE(d.row_major_bins.narrow()) << where;
            expect_transposition(d, where);
            if (c.escaped)
                expect_escaped(d, where);
            else
                EXPECT_FALSE(d.row_major_bins.escaped()) << where;
            ensure_row_major_bins(d, false);
            EXPECT_FALSE(d.row_major_bins.escaped()) << where << ", two bytes asked for";
            expect_transposition(d, where + ", two bytes asked for");
        }
    }
    // One byte a bin for every column: no escaped copy.
    BinnedData narrow = make_binned(500, {{255, false, 0.2}, {256, false, 0.0}}, 4, false);
    ensure_row_major_bins(narrow);
    EXPECT_TRUE(narrow.row_major_bins.narrow());
    EXPECT_FALSE(narrow.row_major_bins.escaped());
}

// A column binned again is written into the escaped copy and the rows'
// missing masks too; one that no longer fits a byte (or contradicts its
// missing flag) drops the escaped copy, not the two-byte one.
TEST(RowMajorBins, UpdatedColumnKeepsTheEscapedCopyExact) {
    struct Case {
        std::string name;
        uint16_t top;  // slots of the new column 1 - 1, put in row 3
        bool missing;  // row 11 of the new column is missing
        bool flagged;  // the column says it has missing entries
        bool escaped_after;
    };
    const std::vector<Case> cases{
        {"still 256 slots with missing", 255, true, true, true},
        {"255 slots with missing", 254, true, true, true},
        {"256 slots, none missing now", 255, false, false, true},
        {"300 slots", 299, false, false, false},
        {"a missing entry in a column said to have none", 255, true, false, false},
    };
    for (const Case& c : cases) {
        BinnedData d = make_binned(5000, {{256, false, 0.05}, {256, false, 0.05}, {16, false, 0.0}}, 9, false);
        ensure_row_major_bins(d);
        ASSERT_TRUE(d.row_major_bins.escaped()) << c.name;
        for (uint64_t r = 0; r < d.n_rows; ++r) put_bin(d, 1, r, uint16_t((r * 7) % (c.top + 1u)));
        put_bin(d, 1, 3, c.top);
        if (c.missing) put_bin(d, 1, 11, MISSING_BIN);
        d.feature_has_missing[1] = c.flagged;
        d.bin_edges[1].assign(c.top + 1u, 0.0);
        update_row_major_column(d, 1);
        expect_transposition(d, c.name);
        EXPECT_EQ(d.row_major_bins.escaped(), c.escaped_after) << c.name;
        if (c.escaped_after) expect_escaped(d, c.name);
    }
}
