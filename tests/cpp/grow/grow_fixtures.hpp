// Binned matrices built from explicit columns, for the split-search and
// grower tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "tree/decision_tree.hpp"

namespace korvane::testing {

// Numeric features with `n_bins` bins each, from feature-major columns;
// every derived field (missing flags, the non-missing index) filled in.
inline BinnedData binned_from_columns(const std::vector<std::vector<uint16_t>>& columns,
                                      uint16_t n_bins) {
    BinnedData d;
    d.n_features = columns.size();
    d.n_raw_features = d.n_features;
    d.n_rows = columns.empty() ? 0 : columns[0].size();
    d.non_missing_offsets.push_back(0);
    for (const auto& col : columns) {
        std::vector<double> edges(n_bins);
        for (uint16_t b = 0; b < n_bins; ++b) edges[b] = b + 0.5;
        d.bin_edges.push_back(edges);
        d.is_categorical.push_back(false);
        uint32_t count = 0;
        for (uint64_t r = 0; r < col.size(); ++r) {
            d.bin_indices.push_back(col[r]);
            if (col[r] == MISSING_BIN) continue;
            ++count;
            d.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
            d.non_missing_bin_values.push_back(col[r]);
        }
        d.feature_has_missing.push_back(count < col.size());
        d.feature_non_missing_count.push_back(count);
        d.non_missing_offsets.push_back(d.non_missing_row_indices.size());
    }
    return d;
}

// n_rows x n_features uniform random bins below n_bins.
inline BinnedData random_columns(uint64_t n_rows, uint64_t n_features, uint16_t n_bins,
                                 uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> bin(0, n_bins - 1);
    std::vector<std::vector<uint16_t>> cols(n_features, std::vector<uint16_t>(n_rows));
    for (auto& c : cols)
        for (auto& b : c) b = static_cast<uint16_t>(bin(rng));
    return binned_from_columns(cols, n_bins);
}

// Standard-normal values, one per row.
inline std::vector<double> normal_values(uint64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = z(rng);
    return v;
}

inline std::vector<uint32_t> all_rows(uint64_t n) {
    std::vector<uint32_t> rows(n);
    for (uint64_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
    return rows;
}

// Every column of two trees equal (the grown part).
inline bool same_tree(const DecisionTree& a, const DecisionTree& b) {
    return a.split_features == b.split_features && a.split_bins == b.split_bins &&
           a.values == b.values && a.left_children == b.left_children &&
           a.right_children == b.right_children && a.missing_goes_left == b.missing_goes_left &&
           a.is_cat_split == b.is_cat_split && a.cat_left_masks == b.cat_left_masks &&
           a.node_h_sum == b.node_h_sum && a.node_count == b.node_count;
}

// How many nodes of the tree carry a lookup.
inline uint64_t lookup_count(const DecisionTree& t) {
    uint64_t k = 0;
    for (const auto& l : t.cat_lookups) k += l.has_value();
    return k;
}

// The inputs of one grower call, owning what GrowParams views.
struct GrowCase {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    std::vector<uint8_t> mask;

    GrowParams params(uint64_t max_depth) const {
        GrowParams p;
        p.data = &data;
        p.grad = grad;
        p.hess = hess;
        p.rows = rows;
        p.feature_mask = mask;
        p.max_depth = max_depth;
        p.lambda = 1.0;
        p.min_child_weight = 1.0;
        return p;
    }
};

// Squared-error gradients at prediction 0 for the targets: grad = -y,
// hess = 1.
inline GrowCase regression_case(BinnedData data, const std::vector<double>& y) {
    GrowCase c;
    c.data = std::move(data);
    for (double v : y) {
        c.grad.push_back(-v);
        c.hess.push_back(1.0);
    }
    c.rows = all_rows(y.size());
    c.mask.assign(c.data.n_features, 1);
    return c;
}

}  // namespace korvane::testing
