#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/bin_record_sums.hpp"

namespace korvane {
namespace {

// Grouped by bin and summed in registers, or past the cache budget read in
// row order, each sum must be the bit pattern of the row-by-row sums: same
// values, same order, from 0. The widths take every block size (64, 32,
// 16, 8, 4, 2 and single values); the records hold negative zeros (a bin
// of only -0.0 sums to +0.0 either way), infinities and NaNs.
TEST(BinRecordSums, EqualTheRowByRowSumsBitForBit) {
    struct Case {
        const char* name;
        uint64_t n_bins, w, n_rows, n_node;
        double missing;  // share of MISSING_BIN rows
    };
    const std::vector<Case> cases = {
        {"one value, two bins", 2, 1, 50, 50, 0.0},
        {"gradients of 10 classes", 17, 20, 3000, 1800, 0.1},
        {"products of 10 classes", 17, 65, 3000, 1800, 0.0},
        {"products of 20 classes, 255 bins (row order)", 255, 230, 5000, 4000, 0.02},
        {"products of 20 classes, just in the budget", 255, 230, 600, 569, 0.02},
        {"every block once", 9, 63, 400, 300, 0.3},
        {"all rows missing", 4, 7, 100, 60, 1.0},
        {"no rows", 5, 12, 10, 0, 0.0},
        {"one row", 3, 33, 10, 1, 0.0},
    };
    std::mt19937 rng(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<uint16_t> column(c.n_rows);
        for (auto& b : column)
            b = u(rng) < c.missing ? MISSING_BIN : static_cast<uint16_t>(rng() % c.n_bins);
        // The node's rows: a shuffled subset, as a partition leaves them.
        std::vector<uint32_t> rows(c.n_rows);
        for (uint32_t r = 0; r < c.n_rows; ++r) rows[r] = r;
        std::shuffle(rows.begin(), rows.end(), rng);
        rows.resize(c.n_node);
        std::vector<double> records(c.n_node * c.w);
        for (auto& x : records) {
            const double v = u(rng);
            x = v < 0.05 ? -0.0 : v < 0.06 ? 1e308 : (v - 0.5) * std::exp(40.0 * (u(rng) - 0.5));
        }
        if (c.n_node > 3) {
            records[3 * c.w] = std::numeric_limits<double>::quiet_NaN();
            records[1 * c.w] = -std::numeric_limits<double>::infinity();
        }
        std::vector<double> want, got(3, 9.0);
        bin_record_sums_reference(column.data(), rows, c.n_bins, c.w, records.data(), want);
        BinOrder order;
        order_rows_by_bin(column.data(), rows, c.n_rows, c.n_bins, order);
        bin_record_sums(order, c.n_bins, c.w, records.data(), got);
        ASSERT_EQ(got.size(), (c.n_bins + 1) * c.w);
        ASSERT_EQ(want.size(), got.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << "slot " << i / c.w
                                                                                         << " value " << i % c.w;
    }
}

// The slots, missing rows last, and one order serving two widths: grouped
// on first need (small records), then read in row order (records past the
// cache budget), then reused for a column with more bins.
TEST(BinRecordSums, SlotsAndOneOrderForTwoWidths) {
    BinOrder order;
    const std::vector<uint16_t> column = {2, 0, MISSING_BIN, 2, 1, 0, 2};
    const std::vector<uint32_t> rows = {6, 5, 4, 3, 2, 1, 0};
    order_rows_by_bin(column.data(), rows, column.size(), 3, order);
    EXPECT_EQ(order.slots, (std::vector<uint32_t>{2, 0, 1, 2, 3, 0, 2}));
    std::vector<double> small(rows.size() * 2), large(rows.size() * 40000), got, want;
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = 0.1 * double(i) + 1e-3;
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = 1.0 / double(i + 3);
    for (auto [w, records] : {std::pair{uint64_t{2}, &small}, std::pair{uint64_t{40000}, &large}}) {
        bin_record_sums(order, 3, w, records->data(), got);
        bin_record_sums_reference(column.data(), rows, 3, w, records->data(), want);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << "w " << w << " at " << i;
    }
    EXPECT_TRUE(order.grouped);
    // Bin 0 holds rows 5 and 1, at positions 1 and 5.
    EXPECT_EQ(order.start, (std::vector<uint32_t>{0, 2, 3, 6, 7}));
    EXPECT_EQ(order.rows, (std::vector<uint32_t>{1, 5, 2, 0, 3, 6, 4}));
    const std::vector<uint16_t> wider = {4, 4, 0, 3, 3, 3, 0};
    order_rows_by_bin(wider.data(), rows, wider.size(), 5, order);
    EXPECT_FALSE(order.grouped);
    bin_record_sums(order, 5, 2, small.data(), got);
    EXPECT_EQ(order.start, (std::vector<uint32_t>{0, 2, 2, 2, 5, 7, 7}));
    EXPECT_EQ(order.rows, (std::vector<uint32_t>{0, 4, 1, 2, 3, 5, 6}));
}

TEST(BinRecordSums, FaultsAreInternal) {
    BinOrder order;
    std::vector<double> sums;
    const std::vector<uint16_t> column = {0, 3, 1};
    const std::vector<uint32_t> rows = {0, 1, 2};
    EXPECT_THROW(order_rows_by_bin(column.data(), rows, 3, 3, order), std::logic_error);  // bin 3 of 3
    EXPECT_THROW(order_rows_by_bin(column.data(), rows, 2, 4, order), std::logic_error);  // row 2 of 2
    order_rows_by_bin(column.data(), rows, 3, 4, order);
    const std::vector<double> records(3, 1.0);
    EXPECT_THROW(bin_record_sums(order, 5, 1, records.data(), sums), std::logic_error);  // made for 4 bins
}

}  // namespace
}  // namespace korvane
