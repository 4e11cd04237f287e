// Binned matrices with categorical columns that carry lookup bins, for the
// lookup-leaf and leaf-expert tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "data/binned_data.hpp"
#include "grow_fixtures.hpp"

namespace korvane::testing {

// Marks the columns categorical with lookup bins equal to their bins, as
// binning does for a categorical column (len(edges) + 1 lookup bins).
inline void make_lookup_columns(BinnedData& d, std::initializer_list<uint64_t> features) {
    d.cll_is_categorical.assign(d.n_features, false);
    d.cll_n_bins.assign(d.n_features, 0);
    d.cll_hash_bins.assign(d.n_features * d.n_rows, 0);
    for (uint64_t f : features) {
        d.is_categorical[f] = true;
        d.cll_is_categorical[f] = true;
        d.cll_n_bins[f] = d.bin_edges[f].size() + 1;
        for (uint64_t r = 0; r < d.n_rows; ++r)
            d.cll_hash_bins[f * d.n_rows + r] = d.bin_indices[f * d.n_rows + r];
    }
}

// Columns of bins (feature-major) with `n_bins` bins each, the listed ones
// categorical with lookup bins.
inline BinnedData lookup_data(const std::vector<std::vector<uint16_t>>& columns, uint16_t n_bins,
                              std::initializer_list<uint64_t> categorical) {
    BinnedData d = binned_from_columns(columns, n_bins);
    make_lookup_columns(d, categorical);
    return d;
}

}  // namespace korvane::testing
