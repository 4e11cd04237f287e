// Test helpers for BinnedData: a naive rebuild of the non-missing index and
// a field-by-field comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane::testing {

// Checks every per-column vector and the non-missing index against the
// bins, recomputed the slow way.
inline void expect_index_consistent(const BinnedData& d) {
    const uint64_t nf = d.n_features, nr = d.n_rows;
    // Sizes are asserted before any element is read, since the loops below index by f * nr + r and
    // f + 1. A fatal failure returns from this helper, not from the test that called it.
    ASSERT_EQ(d.bin_indices.size(), nf * nr);
    ASSERT_EQ(d.bin_edges.size(), nf);
    ASSERT_EQ(d.is_categorical.size(), nf);
    ASSERT_EQ(d.feature_has_missing.size(), nf);
    ASSERT_EQ(d.feature_non_missing_count.size(), nf);
    ASSERT_EQ(d.non_missing_offsets.size(), nf + 1);
    EXPECT_EQ(d.non_missing_offsets[0], 0u);
    // Both lists grow across columns without a reset, so rows.size() after column f is the
    // expected value of non_missing_offsets[f + 1].
    std::vector<uint32_t> rows;
    std::vector<uint16_t> vals;
    for (uint64_t f = 0; f < nf; ++f) {
        uint64_t missing = 0;
        for (uint64_t r = 0; r < nr; ++r) missing += d.bin_indices[f * nr + r] == MISSING_BIN;
        EXPECT_EQ(d.feature_has_missing[f], missing > 0) << "column " << f;
        EXPECT_EQ(d.feature_non_missing_count[f], nr - missing) << "column " << f;
        // A column without missing values adds nothing, so its offset range is empty: if column 0
        // is full, offsets[1] stays 0.
        if (d.feature_has_missing[f]) {
            for (uint64_t r = 0; r < nr; ++r) {
                uint16_t b = d.bin_indices[f * nr + r];
                if (b == MISSING_BIN) continue;
                rows.push_back(static_cast<uint32_t>(r));
                vals.push_back(b);
            }
        }
        EXPECT_EQ(d.non_missing_offsets[f + 1], rows.size()) << "column " << f;
    }
    EXPECT_EQ(d.non_missing_row_indices, rows);
    EXPECT_EQ(d.non_missing_bin_values, vals);
}

// The checks are non-fatal, so one run reports each listed field that differs. Edges compare with
// ==, so 0.0 equals -0.0 and a NaN edge would fail even against itself. A new field of BinnedData
// takes part once it has a line here.
inline void expect_same_binned(const BinnedData& a, const BinnedData& b) {
    EXPECT_EQ(a.bin_indices, b.bin_indices);
    EXPECT_EQ(a.bin_edges, b.bin_edges);
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.n_rows, b.n_rows);
    EXPECT_EQ(a.is_categorical, b.is_categorical);
    EXPECT_EQ(a.feature_has_missing, b.feature_has_missing);
    EXPECT_EQ(a.feature_non_missing_count, b.feature_non_missing_count);
    EXPECT_EQ(a.non_missing_offsets, b.non_missing_offsets);
    EXPECT_EQ(a.non_missing_row_indices, b.non_missing_row_indices);
    EXPECT_EQ(a.non_missing_bin_values, b.non_missing_bin_values);
    EXPECT_EQ(a.cll_hash_bins, b.cll_hash_bins);
    EXPECT_EQ(a.cll_is_categorical, b.cll_is_categorical);
    EXPECT_EQ(a.cll_n_bins, b.cll_n_bins);
    EXPECT_EQ(a.n_raw_features, b.n_raw_features);
    EXPECT_EQ(a.virtual_first_id, b.virtual_first_id);
    EXPECT_EQ(a.row_major_bins, b.row_major_bins);
}

}  // namespace korvane::testing
