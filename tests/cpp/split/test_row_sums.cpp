/*
 * Checks gradient and hessian sums gathered for several features in one pass against the path that
 * scans the rows feature by feature. SumsCase supplies the data, make_copy optionally adds a
 * row-major copy of the bins, and the sums are then shaped, accumulated and compared or searched.
 * A RowSums must be shaped for the feature count and a wide enough column before anything is
 * accumulated into it. Most comparisons are made on bit patterns, so the order in which rows are
 * added is part of what is tested.
 */
#include "split/row_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "split/best_split.hpp"
#include "split/split_scan.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// 600 rows x 5 features of 12 bins: features 1 and 3 have missing entries,
// feature 4 is categorical (13 slots with the overflow bin). The rows are a
// shuffled subset, as a partitioned child lists them; feature 2 carries
// the signal, feature 3 a weaker one.
struct SumsCase {
    BinnedData data;
    std::vector<double> grad, hess;
    // Holds 400 of the 600 row numbers. The gradients and bins stay indexed by row number, so a
    // position in this list is not an index into them.
    std::vector<uint32_t> rows;
    double G = 0.0, H = 0.0;

    explicit SumsCase(uint32_t seed) {
        const uint64_t n = 600;
        std::mt19937 rng(seed);
        std::vector<std::vector<uint16_t>> cols(5, std::vector<uint16_t>(n));
        for (auto& c : cols)
            for (auto& b : c) b = static_cast<uint16_t>(rng() % 12);
        // Feature 1 loses rows 0, 7, 14 and so on, feature 3 rows 1, 6, 11 and so on. The two
        // patterns overlap only in part, so a mix-up of the columns' missing sums would show.
        for (uint64_t r = 0; r < n; ++r) {
            if (r % 7 == 0) cols[1][r] = MISSING_BIN;
            if (r % 5 == 1) cols[3][r] = MISSING_BIN;
        }
        data = binned_from_columns(cols, 12);
        data.is_categorical[4] = true;
        // A different seed keeps the gradients from reusing the number stream that produced the
        // bins.
        grad = normal_values(n, seed + 1);
        hess.resize(n);
        for (uint64_t r = 0; r < n; ++r) {
            // Bins of feature 2 above 5 shift the gradient by 1.6 against the others. A missing
            // entry in feature 3 adds 0.5, so the side that missing rows take matters to the
            // search.
            grad[r] += (cols[2][r] > 5 ? 0.8 : -0.8) + (cols[3][r] == MISSING_BIN ? 0.5 : 0.0);
            // The values run from 0.25 to 0.75 in steps of 0.125, which are exact in binary. Their
            // sums do not depend on the order of addition; the gradients are what expose a changed
            // order.
            hess[r] = 0.25 + 0.125 * double(r % 5);
        }
        for (uint32_t r = 0; r < n; ++r)
            if (r % 3 != 0) rows.push_back(r);
        // Shuffling makes list order differ from row order, so adding rows by ascending number
        // would generally round differently.
        std::shuffle(rows.begin(), rows.end(), rng);
        for (uint32_t r : rows) {
            G += grad[r];
            H += hess[r];
        }
    }
};

// With none the bins exist only column by column; the other two request a row-major copy with the
// flag set to true or false.
enum class Copy { none, narrow, wide };

void make_copy(BinnedData& data, Copy copy) {
    if (copy == Copy::narrow) ensure_row_major_bins(data, true);
    if (copy == Copy::wide) ensure_row_major_bins(data, false);
}

// Comparing bits is stricter than == on doubles: 0.0 and -0.0 count as different, and identical
// NaNs count as equal.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Every layout of the bins with every feature list.
std::vector<std::pair<Copy, std::vector<uint64_t>>> cases_of(const std::vector<std::vector<uint64_t>>& lists) {
    std::vector<std::pair<Copy, std::vector<uint64_t>>> cases;
    for (Copy copy : {Copy::none, Copy::narrow, Copy::wide})
        for (const auto& features : lists) cases.emplace_back(copy, features);
    return cases;
}

}  // namespace

TEST(RowSums, EqualTheRowPathsSumsBitForBit) {
    // Feature lists with and without missing columns, in place and
    // scattered.
    const std::vector<std::vector<uint64_t>> lists = {{3, 0, 4, 1, 2}, {0, 1, 2, 3, 4}, {0}, {4, 0, 2}};
    for (const auto& [copy, features] : cases_of(lists)) {
        // A fresh case for each combination, since make_copy changes the data and a copy left from
        // an earlier round would hide the layout under test.
        SumsCase c(11);
        make_copy(c.data, copy);
        RowSums sums;
        // Columns are 16 slots wide although no feature uses more than 13, so slot b of a column
        // sits at col * 16 + b, and a pass that packed columns by their own size would fail.
        shape_row_sums(sums, features.size(), 16);
        // Stale values in the slots: each column is zeroed before its sums.
        std::fill(sums.slots.begin(), sums.slots.end(), GradHessSum{7.0, 7.0});
        accumulate_row_sums(c.data, c.grad, c.hess, c.rows, features, sums);
        for (std::size_t col = 0; col < features.size(); ++col) {
            const uint64_t f = features[col], m = feature_slot_count(c.data, f);
            std::vector<double> sg(16, 0.0), sh(16, 0.0);
            // Called only for its side effect: it leaves the per-bin sums in sg and sh, which
            // serve as the expected values. The candidate it returns is ignored.
            best_split_for_feature_rows(f, c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, 0.0, 0.0,
                                        1.0, 0.0, 0.0, 5, sg, sh, 0, 0.0, false);
            for (uint64_t b = 0; b < m; ++b) {
                EXPECT_EQ(bits(sums.slots[col * 16 + b].g), bits(sg[b])) << int(copy) << " f" << f << " b" << b;
                EXPECT_EQ(bits(sums.slots[col * 16 + b].h), bits(sh[b])) << int(copy) << " f" << f << " b" << b;
            }
            // The missing rows' sums, added in list order.
            double mg = 0.0, mh = 0.0;
            // Read straight from the column-wise bins, so the expected missing sums do not depend
            // on the row-major copy.
            for (uint32_t r : c.rows)
                if (c.data.bin_indices[f * c.data.n_rows + r] == MISSING_BIN) {
                    mg += c.grad[r];
                    mh += c.hess[r];
                }
            EXPECT_EQ(bits(sums.missing[col].g), bits(mg)) << int(copy) << " f" << f;
            EXPECT_EQ(bits(sums.missing[col].h), bits(mh)) << int(copy) << " f" << f;
        }
    }
}

TEST(RowSums, RefusesBadRowsAndNarrowColumns) {
    SumsCase c(12);
    ensure_row_major_bins(c.data);
    const std::vector<uint64_t> features = {0, 4};
    RowSums sums;
    shape_row_sums(sums, 2, 12);  // feature 4 needs 13 slots
    EXPECT_THROW(accumulate_row_sums(c.data, c.grad, c.hess, c.rows, features, sums), std::logic_error);
    // The width now fits feature 4, which leaves the bad row as the only cause: row 600 is one
    // past the last row, 599.
    shape_row_sums(sums, 2, 13);
    std::vector<uint32_t> bad = {1, 600};
    EXPECT_THROW(accumulate_row_sums(c.data, c.grad, c.hess, bad, features, sums), std::logic_error);
    // Valid rows and a sufficient width again, but room for one column while two features are
    // asked for.
    shape_row_sums(sums, 1, 13);
    EXPECT_THROW(accumulate_row_sums(c.data, c.grad, c.hess, c.rows, features, sums), std::logic_error);
}

TEST(RowSums, SearchEqualsTheRowPath) {
    // Each setting reaches another rule of the scan: L1, the held-out audit,
    // monotone constraints, gain noise (both missing sides scored), the
    // variance penalty and interval candidates.
    struct Setting {
        std::string name;
        double l1 = 0.0, pessimism = 0.0, random_strength = 0.0, gain_penalty = 0.0;
        // One entry per feature number, not per position in the feature list; empty means no
        // constraints.
        std::vector<int8_t> monotone;
        bool interval = false;
    };
    const std::vector<Setting> settings = {
        {"plain", 0.0, 0.0, 0.0, 0.0, {}, false},
        {"l1", 0.7, 0.0, 0.0, 0.0, {}, false},
        {"audit", 0.0, 0.2, 0.0, 0.0, {}, false},
        {"noise", 0.0, 0.0, 0.6, 0.0, {}, false},
        {"penalty", 0.0, 0.0, 0.0, 2.0, {}, false},
        {"monotone", 0.0, 0.0, 0.0, 0.0, {0, 1, -1, 1, 0}, false},
        {"interval", 0.0, 0.0, 0.0, 0.0, {}, true},
    };
    for (Copy copy : {Copy::none, Copy::narrow}) {
        for (const Setting& s : settings) {
            // The same seed for all settings, so they differ only in the rule they switch on.
            SumsCase c(13);
            make_copy(c.data, copy);
            // This setting travels inside the data and not as an argument, so it has to be in
            // place before either search runs.
            c.data.split_pessimism = s.pessimism;
            // The list is out of order so that a search returning a column position instead of a
            // feature number would be caught.
            const std::vector<uint64_t> features = {4, 1, 3, 0, 2};
            // Sized for the widest feature, the categorical one with 13 slots. Both searches use
            // these same buffers, one after the other.
            std::vector<double> sg(13, 0.0), sh(13, 0.0);
            const SplitCandidate want = best_split_from_rows(
                c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, s.l1, 0.1, 2.0, s.random_strength,
                1.5, features, sg, sh, 9, s.monotone, s.gain_penalty, s.interval);
            RowSums sums;
            shape_row_sums(sums, features.size(), 13);
            accumulate_row_sums(c.data, c.grad, c.hess, c.rows, features, sums);
            const SplitCandidate got = best_split_from_row_sums(
                sums, features, c.data, c.grad, c.hess, c.rows, c.G, c.H, 1.0, s.l1, 0.1, 2.0,
                s.random_strength, 1.5, 9, s.monotone, s.gain_penalty, s.interval, sg, sh);
            // Without a finite gain, two searches that both found nothing could agree and the
            // comparisons below would prove little.
            ASSERT_TRUE(std::isfinite(want.gain)) << s.name;
            EXPECT_EQ(bits(got.gain), bits(want.gain)) << s.name;
            EXPECT_EQ(got.feature, want.feature) << s.name;
            EXPECT_EQ(got.bin, want.bin) << s.name;
            EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << s.name;
            EXPECT_EQ(got.is_cat_split, want.is_cat_split) << s.name;
            EXPECT_EQ(got.cat_left_mask, want.cat_left_mask) << s.name;
            EXPECT_EQ(bits(got.left_grad_sum), bits(want.left_grad_sum)) << s.name;
        }
    }
}

TEST(RowSums, ListedRowsWithAThirdSum) {
    // The gradients as gathered in list order give the same sums as
    // accumulate_row_sums, and the extras add per bin in list order.
    // {0, 2} holds no missing entries: the pass without the missing test.
    for (const auto& [copy, features] : cases_of({{1}, {4, 0, 2, 3}, {0, 1, 2}, {0, 2}})) {
        SumsCase c(14);
        make_copy(c.data, copy);
        // Entry i belongs to the row at position i of c.rows, so the two lists must keep the same
        // length and order.
        std::vector<ListedRow> listed(c.rows.size());
        for (std::size_t i = 0; i < listed.size(); ++i)
            listed[i] = ListedRow{c.grad[c.rows[i]], c.hess[c.rows[i]], 0.1 * double(i % 7) + 0.01};
        const std::size_t k = features.size();
        RowSums with;
        shape_row_sums(with, k, 16);
        // Filled with 5.0 to show that old contents are cleared: a column that was merely added to
        // would end up 5.0 too high.
        std::vector<double> extra_slots(k * 16, 5.0), extra_missing(k, 5.0);
        accumulate_listed_row_sums(c.data, c.rows, features, listed, with, extra_slots, extra_missing);
        RowSums plain;
        shape_row_sums(plain, k, 16);
        accumulate_row_sums(c.data, c.grad, c.hess, c.rows, features, plain);
        for (std::size_t col = 0; col < k; ++col) {
            const uint64_t f = features[col], m = feature_slot_count(c.data, f);
            std::vector<double> want(m, 0.0);
            double want_missing = 0.0;
            // The extras depend on list position, for example 0.01 at i = 0 and about 0.11 at i =
            // 1, and most are inexact in binary. The expected sums therefore have to be added in
            // this same order to match bit for bit.
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                const uint16_t b = c.data.bin_indices[f * c.data.n_rows + c.rows[i]];
                (b == MISSING_BIN ? want_missing : want[b]) += listed[i].extra;
            }
            for (uint64_t b = 0; b < m; ++b) {
                EXPECT_EQ(bits(with.slots[col * 16 + b].g), bits(plain.slots[col * 16 + b].g)) << f << " " << b;
                EXPECT_EQ(bits(with.slots[col * 16 + b].h), bits(plain.slots[col * 16 + b].h)) << f << " " << b;
                EXPECT_EQ(bits(extra_slots[col * 16 + b]), bits(want[b])) << f << " " << b;
            }
            EXPECT_EQ(bits(with.missing[col].g), bits(plain.missing[col].g)) << f;
            // For a feature without missing entries, such as 0 or 2, this expects exactly 0.0, so
            // the stale 5.0 must be cleared even when no row adds to it.
            EXPECT_EQ(bits(extra_missing[col]), bits(want_missing)) << f;
        }
    }
}
