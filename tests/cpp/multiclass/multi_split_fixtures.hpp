// Binned columns, class gradients and node sums for the multi-output split
// search tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/multi_feature_split.hpp"

namespace korvane::testing {

// Columns (one bin per row, MISSING_BIN allowed) with their bin counts;
// a categorical column of n bins has n - 1 edges (its last bin is the
// overflow bin).
inline BinnedData multi_columns(const std::vector<std::vector<uint16_t>>& cols,
                                const std::vector<uint16_t>& n_bins,
                                const std::vector<bool>& categorical) {
    BinnedData d;
    d.n_features = cols.size();
    d.n_raw_features = d.n_features;
    d.n_rows = cols.empty() ? 0 : cols[0].size();
    for (size_t f = 0; f < cols.size(); ++f) {
        const uint16_t edges = categorical[f] ? n_bins[f] - 1 : n_bins[f];
        std::vector<double> e(edges);
        for (uint16_t b = 0; b < edges; ++b) e[b] = b;
        d.bin_edges.push_back(e);
        d.is_categorical.push_back(categorical[f]);
        d.bin_indices.insert(d.bin_indices.end(), cols[f].begin(), cols[f].end());
    }
    return d;
}

// K class gradients of n rows from softmax probabilities of random margins
// and random labels, with class-major grad / hess and row-major probs.
struct ClassRowsFixture {
    uint64_t k = 0, n = 0;
    std::vector<double> grad, hess, probs;

    ClassRowsFixture(uint64_t classes, uint64_t rows, uint32_t seed) : k(classes), n(rows) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> z(0.0, 1.0);
        std::uniform_int_distribution<uint64_t> label(0, classes - 1);
        grad.assign(k * n, 0.0);
        hess.assign(k * n, 0.0);
        probs.assign(k * n, 0.0);
        std::vector<double> m(k);
        for (uint64_t r = 0; r < n; ++r) {
            double mx = -1e300, s = 0.0;
            for (auto& x : m) mx = std::fmax(mx, x = z(rng));
            for (auto& x : m) s += (x = std::exp(x - mx));
            const uint64_t y = label(rng);
            for (uint64_t c = 0; c < k; ++c) {
                const double p = m[c] / s;
                probs[r * k + c] = p;
                grad[c * n + r] = p - (c == y ? 1.0 : 0.0);
                hess[c * n + r] = k == 1 ? 1.0 : std::fmax(p * (1.0 - p), 1e-6);
            }
        }
    }

    ClassGradients view() const { return {grad, hess, probs, k, n}; }

    // Per-class sums over `rows`; rows past the data are skipped, so that a
    // test can hand a search a row list with an invalid row.
    void node_sums(std::span<const uint32_t> rows, std::vector<double>& g, std::vector<double>& h) const {
        g.assign(k, 0.0);
        h.assign(k, 0.0);
        for (uint64_t c = 0; c < k; ++c)
            for (uint32_t r : rows) {
                if (r >= n) continue;
                g[c] += grad[c * n + r];
                h[c] += hess[c * n + r];
            }
    }
};

// Histogram buffers for K classes and bin stride B, full-Hessian parts too.
struct HistFixture {
    std::vector<double> grad, hess, miss_grad, miss_hess, prob, cross, miss_prob, miss_cross;
    HistFixture(uint64_t k, uint64_t stride)
        : grad(k * stride, 7.0), hess(k * stride, 7.0), miss_grad(k, 7.0), miss_hess(k, 7.0),
          prob(stride * k, 7.0), cross(stride * k * k, 7.0), miss_prob(k, 7.0), miss_cross(k * k, 7.0) {}
    MultiHistograms view() {
        return {grad, hess, miss_grad, miss_hess, prob, cross, miss_prob, miss_cross};
    }
};

inline std::vector<uint32_t> every_row(uint64_t n) {
    std::vector<uint32_t> rows(n);
    for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
    return rows;
}

}  // namespace korvane::testing
