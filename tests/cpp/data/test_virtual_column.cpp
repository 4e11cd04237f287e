/*
 * Tests virtual columns, which are computed from existing columns by a formula, from raw values to
 * their place in the binned data. The first cases check the values for whole columns, then how one
 * value finds its bin and how outliers are clipped. The last test appends two such columns to a
 * small BinnedData and then bins fresh rows through the stored definitions and edges, so the order
 * of appending fixes the order of the evaluation blocks.
 */
#include "data/virtual_column.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Compares with NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    // A size mismatch returns here, before the loop could index past the shorter vector. It ends
    // this helper, not the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "entry " << i;
        else EXPECT_EQ(got[i], want[i]) << "entry " << i;
    }
}

TEST(VirtualColumn, FormulasAndGuards) {
    const std::vector<std::vector<double>> cols = {
        {2.0, 2.0, Inf, NaN, 1.0, 3.0},
        {0.0, -4.0, 1.0, 1.0, -Inf, 1.0},
    };
    struct Case { VirtualFeatureDef def; std::vector<double> want; };
    // Each want list has one entry per row of cols. For Ratio, row 1 is 2 / (|-4| + 0.001). For
    // Log1p, the value less its offset plus 1 is floored at 1e-9: row 4 gives 1 - 2 + 1 = 0, hence
    // log(1e-9). CatDevBy subtracts the level's mean or the default, so row 1, whose category -4
    // is unknown, gives 2 - (-1) = 3.
    const Case cases[] = {
        {vf::Ratio{0, 1, 0.001}, {2000.0, 2.0 / 4.001, NaN, NaN, NaN, 3.0 / 1.001}},
        // The column form treats infinities as missing; the row form does not.
        {vf::HingePos{0, 1.5}, {0.5, 0.5, NaN, NaN, 0.0, 1.5}},
        {vf::Square{0}, {4.0, 4.0, NaN, NaN, 1.0, 9.0}},
        {vf::Log1p{0, 2.0}, {0.0, 0.0, NaN, NaN, std::log(1e-9), std::log(2.0)}},
        {vf::Identity{0}, {2.0, 2.0, Inf, NaN, 1.0, 3.0}},
        {vf::Walsh2{0, 2.0, 1, 0.0}, {1.0, 1.0, NaN, NaN, NaN, 1.0}},  // at a threshold: -1
        {vf::GatedAbove{0, 1, 1.5}, {0.0, -4.0, NaN, NaN, NaN, 1.0}},
        // Only the category column is tested: a NaN in column 0 does not matter.
        {vf::CatMeanBy{0, 1, {0.0, 1.0}, {5.0, 6.0}, -1.0}, {5.0, -1.0, 6.0, 6.0, NaN, 6.0}},
        {vf::CatDevBy{0, 1, {0.0, 1.0}, {5.0, 6.0}, -1.0}, {-3.0, 3.0, NaN, NaN, NaN, -3.0}},
    };
    for (const Case& c : cases) {
        // The variant index tells which formula failed, since expect_same reports just the entry.
        SCOPED_TRACE(c.def.index());
        expect_same(compute_virtual_column(c.def, cols), c.want);
    }
    // Row form on the infinite rows, for contrast.
    const std::vector<double> inf_row = {Inf, 1.0};
    EXPECT_EQ(eval_virtual_feature(vf::HingePos{0, 1.5}, inf_row), Inf);
    EXPECT_EQ(eval_virtual_feature(vf::Square{0}, inf_row), Inf);
}

TEST(VirtualColumn, EmptyAndBadInputs) {
    // Without any columns the result is empty, even though the definition names columns 0 and 1.
    EXPECT_TRUE(compute_virtual_column(vf::Diff{0, 1}, std::vector<std::vector<double>>{}).empty());
    const std::vector<std::vector<double>> cols = {{1.0, 2.0}, {1.0}};
    // Column 1 is shorter than column 0, which is refused just like a column that does not exist.
    EXPECT_THROW(compute_virtual_column(vf::Diff{0, 1}, cols), std::out_of_range);
    EXPECT_THROW(compute_virtual_column(vf::Diff{0, 2}, cols), std::out_of_range);
}

TEST(VirtualColumn, ValueBin) {
    const std::vector<double> edges = {1.0, 2.0, 3.0};
    struct Case { double v; uint16_t want; };
    // The bin is the first edge not below the value, so 1.0 stays in bin 0 and 1.5 goes to bin 1.
    // Values above the last edge fall into the last bin, but an infinity counts as missing.
    const Case cases[] = {{0.5, 0}, {1.0, 0}, {1.5, 1}, {3.0, 2}, {7.0, 2},
                          {NaN, MISSING_BIN}, {Inf, MISSING_BIN}, {-Inf, MISSING_BIN}};
    for (const Case& c : cases) EXPECT_EQ(virtual_value_bin(c.v, edges), c.want) << c.v;
    // With no edges a finite value still gets bin 0.
    EXPECT_EQ(virtual_value_bin(5.0, {}), 0);
}

std::vector<double> iota(int n) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

TEST(VirtualColumn, ClipToQuantiles) {
    expect_same(clip_column_to_quantiles(std::vector<double>{4.0, NaN, NaN}), {4.0, 0.0, 0.0});
    // The infinity is left out of the sorted values and becomes 0. Of the two that remain, 2 and
    // 9, the lower one serves as both limits, so 9 is clipped to 2.
    expect_same(clip_column_to_quantiles(std::vector<double>{9.0, Inf, 2.0}), {2.0, 0.0, 2.0});
    // 100 values: hi = sorted[98], lo = sorted[0].
    std::vector<double> got = clip_column_to_quantiles(iota(100));
    EXPECT_EQ(got.front(), 1.0);
    EXPECT_EQ(got.back(), 99.0);
    EXPECT_EQ(got[50], 51.0);
    // 1001 values: lo = sorted[1], hi = sorted[999].
    got = clip_column_to_quantiles(iota(1001));
    EXPECT_EQ(got.front(), 2.0);
    EXPECT_EQ(got[1], 2.0);
    EXPECT_EQ(got.back(), 1000.0);
}

// One column in a single bin with no missing values. Its two offsets are equal because a column
// without missing values has no entries in the non-missing row list.
BinnedData one_raw_column(uint64_t n_rows) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = d.n_raw_features = 1;
    d.bin_indices.assign(n_rows, 0);
    d.bin_edges = {{0.0}};
    d.is_categorical = {false};
    d.feature_has_missing = {false};
    d.feature_non_missing_count = {static_cast<uint32_t>(n_rows)};
    d.non_missing_offsets = {0, 0};
    d.cll_is_categorical = {false};
    d.cll_n_bins = {1};
    d.cll_hash_bins.assign(n_rows, 0);
    return d;
}

TEST(VirtualColumn, RegistersColumnsAndEvaluationBlocks) {
    BinnedData d = one_raw_column(4);
    const std::vector<uint16_t> a = {0, 1, 1, 0}, b = {MISSING_BIN, 2, 0, MISSING_BIN};
    append_virtual_column(d, vf::Diff{0, 1}, a, {0.0, 1.0});
    append_virtual_column(d, vf::Square{0}, b, {1.0, 4.0, 9.0});
    EXPECT_EQ(d.n_features, 3u);
    EXPECT_EQ(d.n_raw_features, 1u);
    EXPECT_EQ(d.virtual_first_id, 1u);
    EXPECT_EQ(d.virtual_defs.size(), 2u);
    EXPECT_EQ(d.feature_has_missing, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(d.feature_non_missing_count, (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(d.non_missing_row_indices, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(d.non_missing_bin_values, (std::vector<uint16_t>{2, 0}));
    // One offset more than there are columns: columns 0 and 1 have empty ranges, and column 2 owns
    // entries 0 to 2, its present rows 1 and 2.
    EXPECT_EQ(d.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0, 2}));
    EXPECT_EQ(d.cll_n_bins, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(d.bin_indices.size(), 12u);
    EXPECT_EQ(d.cll_hash_bins.size(), 12u);
    EXPECT_THROW(append_virtual_column(d, vf::Square{0}, std::span<const uint16_t>(a).first(3), {1.0}),
                 std::logic_error);

    // Evaluation rows: first the block of definition 0, then of definition 1.
    std::vector<uint16_t> bins = {7}, lookup = {7};
    // Diff gives 2, 0.5, NaN, -3, 0, which edges {0, 1} turn into bins 1, 1, missing, 0, 0. Square
    // gives 9, 0.25, NaN, 4, 9 and so bins 2, 0, missing, 1, 2. The 7 already in the vector must
    // stay in front.
    const std::vector<double> rows = {3.0, 1.0, 0.5, 0.0, NaN, 1.0, 2.0, 5.0, 3.0, 3.0};  // 5 rows x 2
    append_virtual_feature_bins(d, bins, &lookup, rows, 5, 2);
    EXPECT_EQ(bins, (std::vector<uint16_t>{7, 1, 1, MISSING_BIN, 0, 0, 2, 0, MISSING_BIN, 1, 2}));
    EXPECT_EQ(lookup.size(), 11u);
    BinnedData none = one_raw_column(4);
    std::vector<uint16_t> untouched = {1};
    // Data without virtual columns adds nothing to either vector.
    append_virtual_feature_bins(none, untouched, &lookup, rows, 5, 2);
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_EQ(lookup.size(), 11u);
}

}  // namespace
}  // namespace korvane
