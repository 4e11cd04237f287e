/*
 * Checks how raw value columns become bins and edges, and how whole matrices become a BinnedData
 * with its derived index. Single columns are compared with hand-worked results and with a slow
 * reference that sorts, counts and scans in the open. Further cases probe the 16-bit limit on bin
 * numbers, empty and all-missing input, and the row-major copy. Whole matrices are binned with one
 * and with eight threads and must agree in each compared field, then match the binning of each
 * column on its own.
 */
#include "data/binning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data/bin_rule.hpp"
#include "data/binned_check.hpp"
#include "platform/parallel.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> iota_values(int from, int to) {
    std::vector<double> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// Passes the column as a matrix of width one, so a column of n values is n rows and the feature
// index is 0. The limit max_cat_bins matters for categorical columns; 0 sets no cap of its own.
BinnedColumn bin_one(const std::vector<double>& col, uint64_t bins, bool categorical,
                     uint64_t max_cat_bins = 0) {
    std::vector<bool> cat{categorical};
    return bin_feature_column(0, col, col.size(), 1, bins, cat, max_cat_bins);
}

// Missing rows are skipped, since their marker would otherwise win the maximum. A column with
// nothing present gives 0, the same as one whose rows all sit in bin 0.
uint16_t max_bin(const std::vector<uint16_t>& bins) {
    uint16_t m = 0;
    for (uint16_t b : bins)
        if (b != MISSING_BIN) m = std::max(m, b);
    return m;
}

// A matrix with numeric, integer-valued categorical and NaN-holding columns.
std::vector<double> mixed_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> level(0, 40);
    std::vector<double> x(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            // Columns 1, 4, 7 and so on hold whole levels from 0 to 40, which lets callers flag
            // them as categorical. Rounding after tripling keeps such values whole, as in column
            // 10.
            double v = c % 3 == 1 ? double(level(rng)) : normal(rng);
            if (c % 4 == 2) v = std::round(v * 3.0);  // heavy repeats
            // 7 and 17 share no factor, so each column gets one NaN in any 17 consecutive rows, at
            // a row that shifts from column to column.
            if ((r * 7 + c * 13) % 17 == 0) v = NaN;
            x[r * cols + c] = v;
        }
    return x;
}

TEST(Binning, NumericColumn) {
    BinnedColumn c = bin_one({7, 1, NaN, 10, 4, 3, 9, 2, 5, 6, 8}, 4, false);
    // Ten present values go into four bins. Each edge is the upper end of its bin and belongs to
    // it: 7 falls to edge 8 and gives 2, while 3 equals the first edge and gives 0.
    EXPECT_EQ(c.edges, (std::vector<double>{3, 6, 8, 10}));
    EXPECT_EQ(c.bins, (std::vector<uint16_t>{2, 0, MISSING_BIN, 3, 1, 0, 3, 0, 1, 1, 2}));
    EXPECT_FALSE(c.is_categorical);
    EXPECT_TRUE(c.has_missing);
    EXPECT_EQ(c.non_missing_count, 10u);

    BinnedColumn constant = bin_one({4, 4, NaN, 4}, 16, false);
    // Sixteen bins were asked for, but equal quantiles collapse to a single edge, so edges hold no
    // duplicates.
    EXPECT_EQ(constant.edges, (std::vector<double>{4}));
    EXPECT_EQ(constant.bins, (std::vector<uint16_t>{0, 0, MISSING_BIN, 0}));
}

TEST(Binning, AllMissingColumns) {
    for (bool categorical : {false, true}) {
        BinnedColumn c = bin_one({NaN, NaN, NaN}, 8, categorical);
        // A numeric column keeps one placeholder edge at 0.0 even with nothing to bin, while a
        // categorical one has no levels at all. No row uses the placeholder; all three stay
        // missing.
        EXPECT_EQ(c.edges, categorical ? std::vector<double>{} : std::vector<double>{0.0});
        EXPECT_EQ(c.bins, std::vector<uint16_t>(3, MISSING_BIN));
        EXPECT_TRUE(c.has_missing);
        EXPECT_EQ(c.non_missing_count, 0u);
        EXPECT_EQ(c.is_categorical, categorical);
    }
}

TEST(Binning, CategoricalExactAndFrequencyPaths) {
    BinnedColumn exact = bin_one({3, 1, NaN, 3, -2}, 8, true);
    // Levels are sorted by value, not by first appearance, and the position in that list is the
    // bin: -2 gives 0, 1 gives 1 and 3 gives 2.
    EXPECT_EQ(exact.edges, (std::vector<double>{-2, 1, 3}));
    EXPECT_EQ(exact.bins, (std::vector<uint16_t>{2, 1, MISSING_BIN, 2, 0}));

    // d = 3 > max_cat_bins = 2: the two most frequent keys, ties to the
    // smaller key; 9 takes the overflow bin.
    BinnedColumn freq = bin_one({9, 7, 5, 7, 5, 7, 5}, 8, true, 2);
    // 5 and 7 occur three times each and 9 once. The kept keys are stored in ascending order, and
    // the overflow bin is the number of kept keys, here 2.
    EXPECT_EQ(freq.edges, (std::vector<double>{5, 7}));
    EXPECT_EQ(freq.bins, (std::vector<uint16_t>{2, 1, 0, 1, 0, 1, 0}));

    // Counting and matching are by truncated key: 5.5 is code 5.
    BinnedColumn frac = bin_one({5.5, 5, 7, 7, 9}, 8, true, 2);
    // 5.5 and 5 count as two rows of key 5, which ties with 7; counted as separate values, each
    // would have one row.
    EXPECT_EQ(frac.edges, (std::vector<double>{5, 7}));
    EXPECT_EQ(frac.bins, (std::vector<uint16_t>{0, 0, 1, 1, 2}));
    // So on the exact path: 3.5 and 3 are one level, -0.5 is code 0.
    BinnedColumn halves = bin_one({3.5, 3, -0.5, 0, 1.25}, 8, true);
    // Truncation is toward zero, so -0.5 joins 0 instead of forming a level -1.
    EXPECT_EQ(halves.edges, (std::vector<double>{0, 1, 3}));
    EXPECT_EQ(halves.bins, (std::vector<uint16_t>{2, 2, 0, 0, 1}));
}

// The plain rule of a column's binning, written the slow way: full sort,
// a map of key counts, a linear scan for the levels. Valid below the u16
// caps, which the boundary test covers on its own.
BinnedColumn reference_column(const std::vector<double>& col, uint64_t bins, bool categorical,
                              uint64_t max_cat_bins) {
    BinnedColumn c;
    c.is_categorical = categorical;
    std::vector<double> present;
    for (double v : col)
        if (!std::isnan(v)) present.push_back(v);
    std::sort(present.begin(), present.end());
    if (!categorical) {
        // The numeric branch calls quantile_edges and numeric_bin instead of restating them, so
        // what it spells out itself is dropping NaN and the full sort. numeric_bin also receives
        // the NaN rows and has to return MISSING_BIN for them.
        c.edges = quantile_edges(present, bins);
        for (double v : col) c.bins.push_back(numeric_bin(v, c.edges));
    } else {
        // A category is its key: the value truncated toward zero.
        auto level = [](double v) { return double(category_key(v)); };
        std::vector<double> distinct;
        // Truncation never reverses an order, so the levels stay sorted and unique needs no second
        // sort: 3 and 3.5 become 3 and 3, side by side.
        for (double v : present) distinct.push_back(level(v));
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const uint64_t limit = max_cat_bins == 0 ? 65535 : max_cat_bins;
        // Exactly 65535 levels leave the exact path even when the limit allows them, and the
        // frequency branch then keeps them all.
        if (distinct.size() <= limit && distinct.size() % 65536 != 65535) {
            c.edges = distinct;
            for (double v : col) {
                uint16_t b = MISSING_BIN;
                // The NaN test stands in the loop condition so that level is not called on NaN;
                // such a row keeps MISSING_BIN.
                for (std::size_t i = 0; i < distinct.size() && !std::isnan(v); ++i)
                    if (distinct[i] == level(v)) b = static_cast<uint16_t>(i);
                c.bins.push_back(b);
            }
        } else {
            std::map<int64_t, uint64_t> counts;
            for (double v : present) ++counts[category_key(v)];
            std::vector<std::pair<int64_t, uint64_t>> ranked(counts.begin(), counts.end());
            // The map yields keys in ascending order and a stable sort keeps that order among
            // equal counts, which sends ties to the smaller key. With an unstable sort the kept
            // set could vary.
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            const std::size_t h = std::min<std::size_t>(limit, ranked.size());
            for (std::size_t i = 0; i < h; ++i) c.edges.push_back(double(ranked[i].first));
            // The ranking only chose which keys survive. Bins are positions in value order, so the
            // survivors are sorted again.
            std::sort(c.edges.begin(), c.edges.end());
            for (double v : col) {
                // The bin starts at h and is overwritten on a match, so a key that was dropped
                // ends in the overflow bin; with h = 2 that is bin 2.
                uint16_t b = std::isnan(v) ? MISSING_BIN : static_cast<uint16_t>(h);
                for (std::size_t i = 0; i < h && !std::isnan(v); ++i)
                    if (c.edges[i] == level(v)) b = static_cast<uint16_t>(i);
                c.bins.push_back(b);
            }
        }
    }
    for (uint16_t b : c.bins) c.non_missing_count += b != MISSING_BIN;
    c.has_missing = c.non_missing_count < col.size();
    return c;
}

TEST(Binning, ColumnsMatchTheReferenceRule) {
    // One engine serves all the cases, so adding or reordering a case changes the data of those
    // after it.
    std::mt19937_64 rng(21);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 99);
    // Value generators: smooth, few levels, fractional levels, extreme keys.
    auto value = [&](int kind) -> double {
        switch (kind) {
            case 0: return normal(rng);
            case 1: return double(pick(rng) % 12) - 3.0;
            // Twenty values in steps of 0.5 truncate to ten codes, so pairs such as 1.0 and 1.5
            // must merge when the column is categorical.
            case 2: return double(pick(rng) % 20) * 0.5;
            default: {
                // The magnitude 9.3e18 is just past the int64 range, which ends near 9.22e18, so
                // the key conversion meets values that a plain cast cannot represent. 0.0 and -0.0
                // must share one level.
                const double extremes[] = {1e300, -1e300, 9.3e18, -9.3e18, 0.0, -0.0, 42.0};
                return extremes[pick(rng) % 7];
            }
        }
    };
    for (int kind = 0; kind < 4; ++kind)
        for (std::size_t n : {0u, 1u, 9u, 200u, 3000u})
            for (bool categorical : {false, true})
                for (uint64_t limit : {0u, 1u, 3u, 8u}) {
                    std::vector<double> col(n);
                    // About 7 percent of the rows become NaN. In those rows value is not called,
                    // so the engine advances by fewer draws.
                    for (double& v : col) v = pick(rng) < 7 ? NaN : value(kind);
                    for (uint64_t bins : {0u, 2u, 7u, 64u}) {
                        BinnedColumn got = bin_one(col, bins, categorical, limit);
                        BinnedColumn want = reference_column(col, bins, categorical, limit);
                        const auto where = ::testing::Message() << "kind " << kind << ", n " << n
                                                               << ", cat " << categorical
                                                               << ", limit " << limit
                                                               << ", bins " << bins;
                        EXPECT_EQ(got.edges, want.edges) << where;
                        EXPECT_EQ(got.bins, want.bins) << where;
                        EXPECT_EQ(got.has_missing, want.has_missing) << where;
                        EXPECT_EQ(got.non_missing_count, want.non_missing_count) << where;
                        if (categorical) break;  // the bin count does not apply
                    }
                    if (!categorical) break;  // the level limit does not apply
                }
}

// Bin indices stay below MISSING_BIN at the u16 boundary.
TEST(Binning, LevelAndBinCapsAtTheU16Boundary) {
    // 65534 distinct levels: exact path.
    BinnedColumn a = bin_one(iota_values(1, 65534), 0, true);
    EXPECT_EQ(a.edges.size(), 65534u);
    // Bins count from 0, so 65534 levels end at bin 65533.
    EXPECT_EQ(max_bin(a.bins), 65533);
    // 65535 whole-number levels: frequency path keeping all of them, since
    // no row needs the overflow bin.
    BinnedColumn b = bin_one(iota_values(1, 65535), 0, true);
    EXPECT_EQ(b.edges.size(), 65535u);
    EXPECT_EQ(b.edges.back(), 65535.0);
    EXPECT_FALSE(b.has_missing);
    EXPECT_EQ(max_bin(b.bins), 65534);
    // 0.5 is code 0: 65535 keys, all kept, none in the overflow bin.
    std::vector<double> with_fraction = iota_values(1, 65534);
    with_fraction.push_back(0.5);
    BinnedColumn c = bin_one(with_fraction, 0, true);
    // The key 0 joins 1 to 65534, giving 65535 keys. As the smallest it takes bin 0, which the
    // last row, where 0.5 was added, must show.
    EXPECT_EQ(c.edges.size(), 65535u);
    EXPECT_EQ(c.edges.front(), 0.0);
    EXPECT_FALSE(c.has_missing);
    EXPECT_EQ(c.bins.back(), 0);
    // More levels than fit, whatever max_cat_bins says.
    for (uint64_t limit : {0u, 65535u, 100000u}) {
        BinnedColumn d = bin_one(iota_values(1, 70000), 0, true, limit);
        // Here some rows need the overflow bin, so one number is set aside: 65534 levels take bins
        // 0 to 65533 and the rest share 65534. Those rows count as present, not missing.
        EXPECT_EQ(d.edges.size(), 65534u) << limit;
        EXPECT_FALSE(d.has_missing) << limit;
        EXPECT_EQ(max_bin(d.bins), 65534) << limit;
    }
    // A numeric bin count above 65535 is capped.
    BinnedColumn e = bin_one(iota_values(1, 70000), 100000, false);
    // Numeric columns have no overflow bin, so all 65535 bins can hold an edge; the last one is
    // number 65534.
    EXPECT_EQ(e.edges.size(), 65535u);
    EXPECT_FALSE(e.has_missing);
    EXPECT_EQ(max_bin(e.bins), 65534);
}

TEST(Binning, BinnedDataFields) {
    // 4 rows x 3 columns: numeric with a NaN, categorical, numeric.
    const std::vector<double> x = {1, 5, 10,  //
                                   NaN, 7, 20, //
                                   3, 5, 30,   //
                                   2, 9, 40};
    BinnedData d = binned_data_new(x, 4, 3, 2, {false, true}, 0);
    EXPECT_EQ(d.n_rows, 4u);
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_raw_features, 3u);
    EXPECT_EQ(d.virtual_first_id, NO_VIRTUAL_FEATURE);
    EXPECT_TRUE(d.virtual_defs.empty());
    EXPECT_TRUE(d.row_major_bins.empty());
    EXPECT_EQ(d.is_categorical, (std::vector<bool>{false, true, false}));
    // Column 0 has 1, 2 and 3 present, and its edges 2 and 3 put both 1 and 2 in bin 0. The bin
    // count of 2 does not limit the categorical column, which keeps three levels.
    EXPECT_EQ(d.bin_edges[0], (std::vector<double>{2, 3}));
    EXPECT_EQ(d.bin_edges[1], (std::vector<double>{5, 7, 9}));
    EXPECT_EQ(d.bin_edges[2], (std::vector<double>{30, 40}));
    EXPECT_EQ(d.bin_indices, (std::vector<uint16_t>{0, MISSING_BIN, 1, 0,  //
                                                    0, 1, 0, 2,            //
                                                    0, 0, 0, 1}));
    // Only column 0 has a missing value. It lists its three other rows, and the full columns after
    // it add empty ranges, so the offset stays at 3.
    EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 3, 3, 3}));
    EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 3}));
    testing::expect_index_consistent(d);
    EXPECT_EQ(d.cll_is_categorical, d.is_categorical);
    // A categorical column counts one more than its levels, 3 + 1 = 4, and a numeric column counts
    // 0.
    EXPECT_EQ(d.cll_n_bins, (std::vector<uint64_t>{0, 4, 0}));
    // The layout is feature-major: the second group of four holds the level positions of column 1,
    // and the numeric columns are filled with 0.
    EXPECT_EQ(d.cll_hash_bins, (std::vector<uint16_t>{0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(d.split_pessimism, 0.0);
    EXPECT_EQ(d.cat_prototype_bins, 0u);
}

TEST(Binning, ZeroRows) {
    BinnedData d = binned_data_new({}, 0, 2, 16, {true}, 0);
    EXPECT_TRUE(d.bin_indices.empty());
    // Without rows each column still gets its edge list: none for the categorical column, the
    // placeholder 0.0 for the numeric one.
    EXPECT_EQ(d.bin_edges[0], std::vector<double>{});
    EXPECT_EQ(d.bin_edges[1], std::vector<double>{0.0});
    // Zero present out of zero rows does not count as missing, so the flags stay false and the
    // offsets flat.
    EXPECT_EQ(d.feature_non_missing_count, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(d.cll_n_bins, (std::vector<uint64_t>{1, 0}));
    testing::expect_index_consistent(d);
}

TEST(Binning, SerialAndParallelBinningAgree) {
    // Several column groups; enough rows with missing values that the
    // non-missing index is filled by several threads; and buffers large
    // enough that their zero fills run as tasks beside the columns.
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{3000, 37}, {40000, 9}, {70000, 37}}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        std::vector<double> x = mixed_matrix(rows, cols, 3);
        std::vector<bool> cat(cols, false);
        // These are the columns that mixed_matrix fills with up to 41 levels. The cap of 12 used
        // below is meant to push them onto the frequency path with its overflow bin.
        for (std::size_t c = 1; c < cols; c += 3) cat[c] = true;
        BinnedData serial, parallel;
        {
            platform::PoolScope pool(1);
            serial = binned_data_new(x, rows, cols, 64, cat, 12);
            ensure_row_major_bins(serial);
        }
        {
            platform::PoolScope pool(8);
            parallel = binned_data_new(x, rows, cols, 64, cat, 12);
            ensure_row_major_bins(parallel);
        }
        testing::expect_same_binned(serial, parallel);
        testing::expect_index_consistent(parallel);
        // Each column equals its own binning.
        for (std::size_t f = 0; f < cols; ++f) {
            // The column's bins are compared with the slice of rows cells that starts at f * rows.
            BinnedColumn c = bin_feature_column(f, x, rows, cols, 64, cat, 12);
            EXPECT_EQ(c.edges, parallel.bin_edges[f]);
            EXPECT_TRUE(std::equal(c.bins.begin(), c.bins.end(), parallel.bin_indices.begin() + f * rows));
        }
    }
}

TEST(Binning, NoMissingValuesLeaveAnEmptyIndex) {
    std::vector<double> x(500 * 3);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = double(i % 97);
    platform::PoolScope pool(8);
    BinnedData d = binned_data_new(x, 500, 3, 32, {}, 12);
    // Three columns need four offsets, and with no missing value all of them stay 0.
    EXPECT_EQ(d.non_missing_offsets, std::vector<uint64_t>(4, 0));
    EXPECT_TRUE(d.non_missing_row_indices.empty());
    testing::expect_index_consistent(d);
}

TEST(Binning, RowMajorCopyIsTheTransposition) {
    const std::size_t rows = 9000, cols = 5;  // several row chunks
    for (bool allow_narrow : {true, false}) {
        // The data is built anew on each pass so that the copy is made at the requested width
        // instead of being found already present.
        BinnedData d = binned_data_new(mixed_matrix(rows, cols, 5), rows, cols, 32, {}, 0);
        platform::PoolScope pool(8);
        ensure_row_major_bins(d, allow_narrow);
        ASSERT_EQ(d.row_major_bins.size(), rows * cols);
        // At most 32 bins per column fit in one byte, so the width depends on allow_narrow alone
        // here.
        EXPECT_EQ(d.row_major_bins.narrow(), allow_narrow);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t f = 0; f < cols; ++f)
                ASSERT_EQ(d.row_major_bins[r * cols + f], d.bin_indices[f * rows + r]);
        // A second call keeps the copy it has.
        const void* before = allow_narrow ? static_cast<const void*>(d.row_major_bins.narrow_data())
                                          : static_cast<const void*>(d.row_major_bins.wide_data());
        ensure_row_major_bins(d, allow_narrow);
        // An unchanged buffer address shows that the second call did not allocate a new copy. The
        // pointer is read through the accessor for the width in use.
        const void* after = allow_narrow ? static_cast<const void*>(d.row_major_bins.narrow_data())
                                         : static_cast<const void*>(d.row_major_bins.wide_data());
        EXPECT_EQ(after, before);
    }

    BinnedData empty = binned_data_new({}, 5, 0, 32, {}, 0);
    ensure_row_major_bins(empty);
    EXPECT_TRUE(empty.row_major_bins.empty());
}

TEST(Binning, CatFeaturesShorterThanWidth) {
    const std::vector<double> x = {1.5, 2, 2.5, 3};
    BinnedData d = binned_data_new(x, 2, 2, 8, {true}, 0);
    // The flag list is shorter than the matrix is wide; columns past its end are numeric.
    EXPECT_EQ(d.is_categorical, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.bin_edges[0], (std::vector<double>{1, 2}));  // codes 1 and 2
}

}  // namespace
}  // namespace korvane
