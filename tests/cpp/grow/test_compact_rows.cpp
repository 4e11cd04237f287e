// The compact copy of a tree's rows must hold exactly the listed rows in
// list order, refuse the data it cannot carry, and the honest grower must
// grow the very same tree (and hand over the same leaf rows) on it as on
// the full data.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/binned_fixture.hpp"
#include "data/binning.hpp"
#include "grow/compact_rows.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "grow/grow_fixtures.hpp"
#include "grow/honest_fixtures.hpp"
#include "grow/node_steps.hpp"
#include "platform/parallel.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

enum class Layout { narrow, wide, escaped };

// The data in one row-major layout: one byte a bin, two bytes, or two
// bytes with the escaped byte copy beside them (where a column with
// missing entries has 256 slots, so one byte does not do).
void use_layout(BinnedData& d, Layout layout) {
    d.row_major_bins.clear();
    ensure_row_major_bins(d, layout != Layout::wide);
}

// Every listed field of the copy against the full data at ids[i].
void expect_copy_of(const CompactRows& c, const BinnedData& full, std::span<const double> grad,
                    std::span<const double> hess, std::span<const uint32_t> growing,
                    std::span<const uint32_t> held_out, std::span<const uint64_t> features, const std::string& label) {
    const uint64_t m = growing.size() + held_out.size(), nf = full.n_features, n = full.n_rows;
    ASSERT_EQ(c.data.n_rows, m) << label;
    ASSERT_EQ(c.ids.size(), m) << label;
    for (uint64_t i = 0; i < m; ++i)
        ASSERT_EQ(c.ids[i], i < growing.size() ? growing[i] : held_out[i - growing.size()]) << label;
    for (uint64_t i = 0; i < c.growing.size(); ++i) ASSERT_EQ(c.growing[i], i) << label;
    for (uint64_t i = 0; i < c.held_out.size(); ++i) ASSERT_EQ(c.held_out[i], growing.size() + i) << label;
    const RowMajorBins &a = c.data.row_major_bins, &b = full.row_major_bins;
    ASSERT_EQ(a.narrow(), b.narrow()) << label;
    ASSERT_EQ(a.escaped(), b.escaped()) << label;
    ASSERT_EQ(a.size(), m * nf) << label;
    EXPECT_EQ(a.bin_bound(), b.bin_bound()) << label;
    for (uint64_t f = 0; f < nf; ++f) EXPECT_EQ(a.largest_bin(f), b.largest_bin(f)) << label;
    for (uint64_t i = 0; i < m; ++i) {
        const uint64_t r = c.ids[i];
        ASSERT_EQ(c.grad[i], grad[r]) << label;
        ASSERT_EQ(c.hess[i], hess[r]) << label;
        for (uint64_t f = 0; f < nf; ++f) {
            ASSERT_EQ(a[i * nf + f], b[r * nf + f]) << label << " row " << i << " feature " << f;
            if (a.escaped()) {
                ASSERT_EQ(a.escaped_data()[i * nf + f], b.escaped_data()[r * nf + f]) << label;
            }
        }
        if (a.escaped()) {
            ASSERT_EQ(a.missing_masks()[i], b.missing_masks()[r]) << label;
        }
    }
    for (uint64_t f : features) {
        uint32_t present = 0;
        for (uint64_t i = 0; i < m; ++i) {
            const uint16_t v = c.data.bin_indices[f * m + i];
            ASSERT_EQ(v, full.bin_indices[f * n + c.ids[i]]) << label << " feature " << f;
            present += v != MISSING_BIN;
        }
        EXPECT_EQ(c.data.feature_non_missing_count[f], present) << label;
        EXPECT_EQ(c.data.feature_has_missing[f], full.feature_has_missing[f]) << label;
    }
    EXPECT_EQ(c.data.bin_edges, full.bin_edges) << label;
    EXPECT_EQ(c.data.is_categorical, full.is_categorical) << label;
}

const std::vector<ColumnSpec> kMixedColumns{{64, false, 0.2},  {256, false, 0.1}, {255, true, 0.0},
                                            {8, false, 0.0},   {40, false, 0.05}, {5, true, 0.1}};

}  // namespace

// The copy in each layout, filled twice into the same buffers (a longer
// list, then a shorter one over other rows: nothing of the first may
// remain where the second reads), with a masked-out column left unwritten.
TEST(CompactRows, HoldsTheListedRowsInListOrder) {
    const uint64_t n = 5000;
    for (Layout layout : {Layout::narrow, Layout::wide, Layout::escaped}) {
        // Column 1 has 256 slots and missing entries: no one-byte copy.
        std::vector<ColumnSpec> cols = kMixedColumns;
        if (layout == Layout::narrow) cols[1].missing_rate = 0.0;
        BinnedData d = make_binned(n, cols, 5, false);
        use_layout(d, layout);
        ASSERT_EQ(d.row_major_bins.narrow(), layout == Layout::narrow);
        ASSERT_EQ(d.row_major_bins.escaped(), layout == Layout::escaped);
        const std::vector<double> grad = normal_values(n, 1), hess = normal_values(n, 2);
        std::vector<uint32_t> order = all_rows(n);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
        CompactRows c;
        struct Lists {
            uint64_t grow_from, grow_to, hold_to;
        };
        for (const Lists l : {Lists{0, 3000, 4200}, Lists{1000, 2500, 3100}}) {
            const std::span<const uint32_t> growing(order.data() + l.grow_from, l.grow_to - l.grow_from);
            const std::span<const uint32_t> held_out(order.data() + l.grow_to, l.hold_to - l.grow_to);
            const std::vector<uint64_t> features{0, 1, 2, 4, 5};
            const std::string label = "layout " + std::to_string(int(layout)) + " list " +
                                      std::to_string(growing.size());
            platform::PoolScope pool(4);
            ASSERT_TRUE(compact_tree_rows(c, d, grad, hess, growing, held_out, features)) << label;
            expect_copy_of(c, d, grad, hess, growing, held_out, features, label);
        }
    }
}

// Refused: no row-major copy; a listed column present in at most 3 rows of
// 4, of the data or of the listed rows (the histograms walk such a column
// by its entries in row order); throws on a row beyond the data.
TEST(CompactRows, RefusesWhatItCannotCarry) {
    const uint64_t n = 4000;
    BinnedData d = make_binned(n, {{16, false, 0.2}, {16, false, 0.6}, {8, false, 0.0}}, 9, true);
    const std::vector<double> grad = normal_values(n, 1), hess(n, 1.0);
    const std::vector<uint32_t> rows = all_rows(n);
    const std::span<const uint32_t> growing(rows.data(), 3000), held_out(rows.data() + 3000, 1000);
    CompactRows c;
    EXPECT_TRUE(compact_rows_apply(d, std::vector<uint64_t>{0, 2}));
    EXPECT_TRUE(compact_tree_rows(c, d, grad, hess, growing, held_out, std::vector<uint64_t>{0, 2}));
    EXPECT_FALSE(compact_rows_apply(d, std::vector<uint64_t>{0, 1}));
    EXPECT_FALSE(compact_tree_rows(c, d, grad, hess, growing, held_out, std::vector<uint64_t>{1}));

    // Column 0 is present in 80 % of the data but in half of these rows.
    std::vector<uint32_t> missing, present;
    for (uint32_t r = 0; r < n; ++r) (d.bin_indices[r] == MISSING_BIN ? missing : present).push_back(r);
    std::vector<uint32_t> half = missing;
    half.insert(half.end(), present.begin(), present.begin() + std::ptrdiff_t(missing.size()));
    EXPECT_TRUE(compact_rows_apply(d, std::vector<uint64_t>{0}));
    EXPECT_FALSE(compact_tree_rows(c, d, grad, hess, half, {}, std::vector<uint64_t>{0}));
    EXPECT_TRUE(compact_tree_rows(c, d, grad, hess, half, {}, std::vector<uint64_t>{2}));

    BinnedData columns_only = d;
    columns_only.row_major_bins.clear();
    EXPECT_FALSE(compact_rows_apply(columns_only, std::vector<uint64_t>{2}));

    const std::vector<uint32_t> beyond{0, 1, uint32_t(n)};
    EXPECT_THROW(compact_tree_rows(c, d, grad, hess, beyond, {}, std::vector<uint64_t>{2}), std::logic_error);
}

// The honest grower on the copy and on the full data: the same tree in
// every field and the same leaf rows handed over, over the settings and
// layouts that reach the copy, on 1 and 8 threads. Where the copy does not
// apply (a listed column walked by its entries, lookup leaves) the forced
// road must still give the tree.
TEST(CompactRows, HonestTreeOnTheCopyIsTheTreeOnTheData) {
    struct DataCase {
        std::string name;
        HonestCase c;
    };
    std::vector<DataCase> data;
    for (Layout layout : {Layout::narrow, Layout::wide, Layout::escaped}) {
        std::vector<ColumnSpec> cols = kMixedColumns;
        if (layout == Layout::narrow) cols[1].missing_rate = 0.0;
        // The narrow case is large enough that the leaves' rows are handed
        // over in chunks.
        HonestCase c = honest_case(layout == Layout::narrow ? 70000 : 40000, cols, true, 21 + uint64_t(layout));
        use_layout(c.grow.data, layout);
        data.push_back({"layout " + std::to_string(int(layout)), std::move(c)});
    }
    HonestCase sparse = honest_case(40000, {{64, false, 0.0}, {32, false, 0.5}, {16, false, 0.1}}, true, 30);
    data.push_back({"sparse column", std::move(sparse)});

    const std::vector<int8_t> monotone{1, -1, 0, 1, 0, 0};
    std::vector<uint8_t> drop_two(6, 1);
    drop_two[1] = drop_two[3] = 0;
    struct SettingCase {
        std::string name;
        std::function<void(GrowParams&)> set;
        uint8_t mode = 2;
    };
    const std::vector<SettingCase> settings{
        {"geometric_mean", [](GrowParams&) {}, 1},
        {"minimum", [](GrowParams&) {}, 2},
        {"arithmetic_mean", [](GrowParams&) {}, 3},
        {"monotone", [&](GrowParams& p) { if (p.data->n_features == 6) p.monotone_constraints = monotone; }},
        {"gain_penalty_gamma", [](GrowParams& p) { p.gain_penalty = 0.3; p.gamma = 1.0; }},
        {"random_strength", [](GrowParams& p) { p.random_strength = 0.4; p.seed = 9; }},
        {"masked_features", [&](GrowParams& p) { if (p.data->n_features == 6) p.feature_mask = drop_two; }},
        {"deep", [](GrowParams& p) { p.max_depth = 9; }},
        {"node_by_node", [](GrowParams& p) { p.colsample_bylevel = 0.5; p.seed = 4; }},
        {"cat_lookups", [](GrowParams& p) { p.cat_lookup_smooth = 5.0; p.cat_smooth = 2.0; }},
    };
    for (const DataCase& dc : data) {
        for (const SettingCase& sc : settings) {
            GrowParams p = dc.c.grow.params(6);
            sc.set(p);
            // The forced copy is taken wherever it applies.
            const bool copies = compact_rows_apply(*p.data, masked_features(*p.data, p.feature_mask));
            EXPECT_EQ(copies, dc.name != "sparse column") << dc.name << " " << sc.name;
            GrownLeafRanges in_place;
            DecisionTree reference;
            {
                platform::PoolScope pool(1);
                reference = build_tree_depthwise_honest(p, dc.c.honest, sc.mode, nullptr, &in_place, RowCopy::never);
            }
            EXPECT_GT(reference.split_features.size(), 6u) << dc.name << " " << sc.name;
            for (size_t threads : {size_t{1}, size_t{8}}) {
                const std::string label = dc.name + " " + sc.name + " " + std::to_string(threads) + " threads";
                platform::PoolScope pool(threads);
                GrownLeafRanges copied;
                const DecisionTree tree =
                    build_tree_depthwise_honest(p, dc.c.honest, sc.mode, nullptr, &copied, RowCopy::always);
                EXPECT_EQ(first_difference(reference, tree), "") << label;
                EXPECT_TRUE(std::equal(in_place.rows.begin(), in_place.rows.end(), copied.rows.begin(),
                                       copied.rows.end()))
                    << label;
                ASSERT_EQ(in_place.leaves.size(), copied.leaves.size()) << label;
                for (size_t k = 0; k < in_place.leaves.size(); ++k) {
                    EXPECT_EQ(in_place.leaves[k].start, copied.leaves[k].start) << label;
                    EXPECT_EQ(in_place.leaves[k].end, copied.leaves[k].end) << label;
                    EXPECT_EQ(in_place.leaves[k].id, copied.leaves[k].id) << label;
                }
            }
        }
    }
}
