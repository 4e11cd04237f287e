/*
 * Checks that the bin sums gathered for several features in one call equal, down to the last bit,
 * sums taken one column at a time in row order. The path under test has two steps:
 * gather_row_pairs copies each listed row's gradient and hessian into a pair list, then
 * row_order_bin_sums adds those pairs into slots the caller owns. The reference is
 * accumulate_bins_with_missing over the column-major bins, so every bin layout is held to the same
 * answer. The remaining tests cover out-of-range bins and rows, and node totals taken from the
 * pairs.
 */
#include "split/extra_trees_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "split/histogram.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

enum class Layout { columns, narrow, wide };

const char* layout_name(Layout l) {
    return l == Layout::columns ? "columns" : l == Layout::narrow ? "narrow" : "wide";
}

void lay_out(BinnedData& d, Layout l) {
    // The row-major copy is built from bin_indices here, so callers finish editing bins, missing
    // flags and edges first; a later edit would reach the columns but not the copy.
    if (l != Layout::columns) ensure_row_major_bins(d, l == Layout::narrow);
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with identical bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gradients spread over many magnitudes, so a changed order of adds shows
// in the last bits.
std::vector<double> spread_values(uint64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> e(-20, 20);
    std::vector<double> v(n);
    // Magnitudes reach 2^20 while others fall below 2^-20, so rounding depends on which values
    // were added before.
    for (double& x : v) x = std::ldexp(u(rng), e(rng));
    return v;
}

struct SumsCase {
    const char* name;
    uint16_t n_bins;
    double missing_rate;
    bool categorical;  // feature 1 categorical (one more slot)
    bool shuffled_subset;
    bool duplicates;
    std::vector<uint64_t> features;
};

}  // namespace

// Every bin and the missing pair equal, bit for bit, the one-column
// accumulation in row order, on every bin layout and feature grouping.
TEST(ExtraTreesSums, EqualTheColumnAccumulationBitForBit) {
    const uint64_t n = 3000, nf = 20;
    const std::vector<SumsCase> cases = {
        {"all rows, a run of features", 255, 0.0, false, false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"shuffled subset, run longer than a walk", 64, 0.0, false, true, false,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"missing entries, scattered features", 200, 0.1, false, true, false, {7, 2, 19, 3, 11}},
        {"categorical and missing, one feature", 30, 0.2, true, true, false, {1}},
        {"bootstrap duplicates", 255, 0.05, true, true, true, {4, 5, 1, 0, 9}},
        {"two-byte bins", 1000, 0.05, false, true, false, {0, 1, 2, 6}},
    };
    for (const SumsCase& c : cases) {
        for (Layout layout : {Layout::columns, Layout::narrow, Layout::wide}) {
            BinnedData d = random_columns(n, nf, c.n_bins, 5);
            // Reseeded for each layout, and one number is drawn per entry even at rate 0, so all
            // three layouts of a case see the same missing entries and the same shuffle.
            std::mt19937 rng(9);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            for (uint64_t f = 0; f < nf; ++f)
                for (uint64_t r = 0; r < n; ++r)
                    if (u(rng) < c.missing_rate) d.bin_indices[f * n + r] = MISSING_BIN;
            for (uint64_t f = 0; f < nf; ++f) {
                bool missing = false;
                for (uint64_t r = 0; r < n; ++r) missing |= d.bin_indices[f * n + r] == MISSING_BIN;
                d.feature_has_missing[f] = missing;
            }
            if (c.categorical) {
                d.is_categorical[1] = true;
                d.bin_edges[1].resize(c.n_bins - 1);  // c.n_bins slots: bins as drawn
            }
            lay_out(d, layout);
            // Hessians may be negative here; only the order of additions is tested, not their
            // meaning.
            const std::vector<double> g = spread_values(n, 1), h = spread_values(n, 2);
            std::vector<uint32_t> rows = all_rows(n);
            if (c.shuffled_subset) {
                std::shuffle(rows.begin(), rows.end(), rng);
                // Keeps 2000 of the 3000 rows.
                rows.resize(n * 2 / 3);
            }
            // Every third position is copied over its successor (rows[1] = rows[0], rows[4] =
            // rows[3]), so the length stays the same while some rows count twice and others drop
            // out.
            if (c.duplicates)
                for (std::size_t i = 0; i + 1 < rows.size(); i += 3) rows[i + 1] = rows[i];

            std::vector<BinPair> pairs(rows.size());
            // pairs[i] belongs to rows[i], not to row number i, so both must be passed on in the
            // same order and length.
            gather_row_pairs(d, g, h, rows, pairs.data());
            std::vector<FeatureSlots> slots;
            uint64_t width = 0;
            // Each feature needs room for its bins plus the missing pair, which sits at index
            // count. The total is computed up front because the slots keep raw pointers into
            // storage, which must not reallocate.
            for (uint64_t f : c.features) width += bin_sum_slots(d, feature_slot_count(d, f));
            std::vector<BinPair> storage(width, BinPair{7.0, 7.0});  // stale values must go
            BinPair* at = storage.data();
            for (uint64_t f : c.features) {
                const uint64_t count = feature_slot_count(d, f);
                slots.push_back(FeatureSlots{f, static_cast<uint32_t>(count), at});
                at += bin_sum_slots(d, count);
            }
            ASSERT_TRUE(row_order_bin_sums(d, rows, pairs.data(), slots)) << c.name << " " << layout_name(layout);

            for (const FeatureSlots& fs : slots) {
                std::vector<double> rg(fs.count, 0.0), rh(fs.count, 0.0);
                double mg = 0.0, mh = 0.0;
                // Adds onto what it is given, hence the zeroed buffers. It reads bin_indices,
                // which stays available under every layout.
                accumulate_bins_with_missing(
                    std::span<const uint16_t>(d.bin_indices.data() + fs.feature * n, n), g, h, rows, rg,
                    rh, mg, mh);
                for (uint32_t b = 0; b < fs.count; ++b) {
                    ASSERT_TRUE(same_bits(fs.slots[b].g, rg[b]) && same_bits(fs.slots[b].h, rh[b]))
                        << c.name << " " << layout_name(layout) << " feature " << fs.feature << " bin " << b;
                }
                // Checked for features without missing entries too: their missing pair must be
                // zero, not the stale 7.
                EXPECT_TRUE(same_bits(fs.slots[fs.count].g, mg) && same_bits(fs.slots[fs.count].h, mh))
                    << c.name << " " << layout_name(layout) << " feature " << fs.feature << " missing";
            }
        }
    }
}

// A stored bin at or past the feature's slot count (neither a bin nor
// missing) is reported on every layout; a row beyond the gradients faults.
TEST(ExtraTreesSums, BinsBeyondTheSlotsAndBadRowsFault) {
    for (Layout layout : {Layout::columns, Layout::narrow, Layout::wide}) {
        BinnedData d = random_columns(200, 3, 8, 2);
        // Written before lay_out so that the row-major copies carry the bad bin as well.
        d.bin_indices[1 * 200 + 50] = 9;  // feature 1 has 8 slots
        lay_out(d, layout);
        const std::vector<double> g = normal_values(200, 1), h(200, 1.0);
        const std::vector<uint32_t> rows = all_rows(200);
        std::vector<BinPair> pairs(rows.size());
        gather_row_pairs(d, g, h, rows, pairs.data());
        // Feature 1 alone and inside a run of three, so the bad bin must be noticed in a
        // single-column call and among valid neighbours.
        for (const std::vector<uint64_t>& features : {std::vector<uint64_t>{1}, std::vector<uint64_t>{0, 1, 2}}) {
            std::vector<BinPair> storage(features.size() * bin_sum_slots(d, 8));
            std::vector<FeatureSlots> slots;
            for (std::size_t j = 0; j < features.size(); ++j)
                slots.push_back(FeatureSlots{features[j], 8, storage.data() + j * bin_sum_slots(d, 8)});
            EXPECT_FALSE(row_order_bin_sums(d, rows, pairs.data(), slots)) << layout_name(layout);
            // Without feature 1 the walk is clean.
            std::vector<FeatureSlots> clean = {FeatureSlots{0, 8, storage.data()}};
            EXPECT_TRUE(row_order_bin_sums(d, rows, pairs.data(), clean)) << layout_name(layout);
        }
        // Row 200 is one past the data. Row 150 below lies within the data but past a gradient
        // span cut to 100, so the span lengths are checked too.
        const std::vector<uint32_t> beyond = {0, 200};
        EXPECT_THROW(gather_row_pairs(d, g, h, beyond, pairs.data()), std::logic_error);
        EXPECT_THROW(gather_row_pairs(d, std::span<const double>(g).first(100), h, std::vector<uint32_t>{150},
                                      pairs.data()),
                     std::logic_error);
    }
}

// The sums of the gathered pairs are node_sums' bit for bit, for lengths
// around its four-way unrolling.
TEST(ExtraTreesSums, PairSumsEqualNodeSums) {
    const BinnedData d = random_columns(500, 1, 8, 3);
    const std::vector<double> g = spread_values(500, 4), h = spread_values(500, 5);
    std::vector<uint32_t> shuffled = all_rows(500);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));
    // Covers no rows, fewer than four, exact multiples of four and leftovers: 499 is 124 groups of
    // four plus 3 rows added singly.
    for (std::size_t n : {0, 1, 3, 4, 5, 8, 17, 499}) {
        const std::span<const uint32_t> rows = std::span<const uint32_t>(shuffled).first(n);
        std::vector<BinPair> pairs(n);
        gather_row_pairs(d, g, h, rows, pairs.data());
        // Has to split the rows into the same partial sums as node_sums; a plain running total
        // could differ in the last bits.
        const auto [G, H] = pair_sums(pairs);
        const auto [eG, eH] = node_sums(g, h, rows);
        EXPECT_TRUE(same_bits(G, eG) && same_bits(H, eH)) << n;
    }
}
