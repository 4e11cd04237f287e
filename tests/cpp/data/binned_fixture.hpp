// Small hand-made BinnedData for the split-search tests, with the plain
// reference histogram builder the fast paths are checked against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "data/binning.hpp"

namespace korvane::testing {

struct ColumnSpec {
    uint32_t n_bins = 8;          // slot count (edges + 1 for categorical)
    bool categorical = false;
    double missing_rate = 0.0;    // share of rows set to MISSING_BIN
};

// Fills every derived index of a BinnedData from bin_indices and the flags.
// allow_narrow false keeps the two-byte row-major copy even where one byte
// a bin would do (the reference of the one-byte kernels).
inline void finish_binned(BinnedData& d, bool row_major, bool allow_narrow = true) {
    d.feature_has_missing.assign(d.n_features, false);
    d.feature_non_missing_count.assign(d.n_features, 0);
    d.non_missing_offsets.assign(1, 0);
    d.non_missing_row_indices.clear();
    d.non_missing_bin_values.clear();
    for (uint64_t f = 0; f < d.n_features; ++f) {
        uint32_t cnt = 0;
        for (uint64_t r = 0; r < d.n_rows; ++r) cnt += d.bin_indices[f * d.n_rows + r] != MISSING_BIN;
        d.feature_non_missing_count[f] = cnt;
        d.feature_has_missing[f] = cnt != d.n_rows;
        if (d.feature_has_missing[f]) {
            for (uint64_t r = 0; r < d.n_rows; ++r) {
                uint16_t b = d.bin_indices[f * d.n_rows + r];
                if (b == MISSING_BIN) continue;
                d.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
                d.non_missing_bin_values.push_back(b);
            }
        }
        d.non_missing_offsets.push_back(d.non_missing_row_indices.size());
    }
    d.row_major_bins.clear();
    if (row_major) ensure_row_major_bins(d, allow_narrow);
}

inline BinnedData make_binned(uint64_t n_rows, const std::vector<ColumnSpec>& cols, uint64_t seed,
                              bool row_major = false, bool allow_narrow = true) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = cols.size();
    d.n_raw_features = cols.size();
    d.bin_indices.resize(n_rows * cols.size());
    std::mt19937_64 rng(seed);
    for (size_t f = 0; f < cols.size(); ++f) {
        const ColumnSpec& c = cols[f];
        uint32_t n_edges = c.categorical ? c.n_bins - 1 : c.n_bins;
        std::vector<double> edges(n_edges);
        for (uint32_t e = 0; e < n_edges; ++e) edges[e] = double(e);
        d.bin_edges.push_back(edges);
        d.is_categorical.push_back(c.categorical);
        std::uniform_int_distribution<uint32_t> bin(0, c.n_bins - 1);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (uint64_t r = 0; r < n_rows; ++r)
            d.bin_indices[f * n_rows + r] =
                u(rng) < c.missing_rate ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
    }
    finish_binned(d, row_major, allow_narrow);
    return d;
}

// Dyadic gradients (multiples of 1/64 below 64) sum exactly in any order,
// so every path must match the reference bit for bit.
inline void dyadic_gradients(uint64_t n, uint64_t seed, std::vector<double>& g,
                             std::vector<double>& h) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> gi(-256, 256), hi(1, 128);
    g.resize(n);
    h.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        g[i] = gi(rng) / 64.0;
        h[i] = hi(rng) / 64.0;
    }
}

inline void random_gradients(uint64_t n, uint64_t seed, std::vector<double>& g,
                             std::vector<double>& h) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gn(0.0, 1.0);
    std::uniform_real_distribution<double> hn(0.01, 1.0);
    g.resize(n);
    h.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        g[i] = gn(rng);
        h[i] = hn(rng);
    }
}

struct ReferenceColumn {
    std::vector<double> grad, hess;
    double missing_grad = 0.0, missing_hess = 0.0;
};

// The plain builder: for each listed feature, every row in list order adds
// its gradient to its bin (or to the missing sums). With chunk_rows > 0 the
// rows are summed per chunk and the chunk sums added to zero in chunk order.
inline std::vector<ReferenceColumn> reference_histograms(const BinnedData& d,
                                                         const std::vector<double>& g,
                                                         const std::vector<double>& h,
                                                         const std::vector<uint32_t>& rows,
                                                         const std::vector<uint64_t>& features,
                                                         size_t chunk_rows = 0) {
    std::vector<ReferenceColumn> out;
    for (uint64_t f : features) {
        size_t m = d.bin_edges[f].size() + (d.is_categorical[f] ? 1 : 0);
        ReferenceColumn col;
        col.grad.assign(m, 0.0);
        col.hess.assign(m, 0.0);
        size_t step = chunk_rows ? chunk_rows : std::max<size_t>(rows.size(), 1);
        for (size_t lo = 0; lo < rows.size(); lo += step) {
            ReferenceColumn part;
            part.grad.assign(m, 0.0);
            part.hess.assign(m, 0.0);
            for (size_t i = lo; i < std::min(lo + step, rows.size()); ++i) {
                uint32_t r = rows[i];
                uint16_t b = d.bin_indices[f * d.n_rows + r];
                if (b == MISSING_BIN) {
                    part.missing_grad += g[r];
                    part.missing_hess += h[r];
                } else {
                    part.grad[b] += g[r];
                    part.hess[b] += h[r];
                }
            }
            if (chunk_rows == 0) {
                col = part;
                continue;
            }
            for (size_t b = 0; b < m; ++b) {
                col.grad[b] += part.grad[b];
                col.hess[b] += part.hess[b];
            }
            col.missing_grad += part.missing_grad;
            col.missing_hess += part.missing_hess;
        }
        out.push_back(col);
    }
    return out;
}

}  // namespace korvane::testing
