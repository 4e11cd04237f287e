// Small binned matrices and trees shared by the tree tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/node_arrays.hpp"

namespace korvane::testing {

// n_rows x n_features bins in [0, n_bins) with about `missing_share` of the
// entries missing; feature-major like every bin matrix.
inline BinnedData random_binned(uint64_t n_rows, uint64_t n_features, uint16_t n_bins,
                                double missing_share, uint32_t seed) {
    BinnedData d;
    d.n_rows = n_rows;
    d.n_features = n_features;
    d.n_raw_features = n_features;
    d.bin_indices.resize(n_rows * n_features);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> bin(0, n_bins - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& b : d.bin_indices)
        b = u(rng) < missing_share ? MISSING_BIN : static_cast<uint16_t>(bin(rng));
    return d;
}

inline void set_bin(BinnedData& d, uint64_t row, uint64_t feature, uint16_t bin) {
    d.bin_indices[row + d.n_rows * feature] = bin;
}

// Candidates of every kind the searches produce, over features 0..3 of a
// matrix with bins below 100.
inline SplitCandidate numeric_candidate(uint64_t feature, uint64_t bin, bool missing_left) {
    SplitCandidate c = empty_split_candidate(feature);
    c.gain = 1.0;
    c.bin = bin;
    c.missing_goes_left = missing_left;
    return c;
}

inline SplitCandidate categorical_candidate(uint64_t feature, std::vector<uint64_t> mask,
                                            bool missing_left) {
    SplitCandidate c = empty_split_candidate(feature);
    c.is_cat_split = true;
    c.cat_left_mask = std::move(mask);
    c.missing_goes_left = missing_left;
    return c;
}

inline SplitCandidate oblique_candidate(uint32_t f0, uint32_t f1, float w0, float w1,
                                        float threshold, bool missing_left) {
    SplitCandidate c = empty_split_candidate(f0 == NO_FEATURE ? 0 : f0);
    c.is_oblique_split = true;
    c.oblique_features = {f0, f1};
    c.oblique_weights = {w0, w1};
    c.oblique_threshold = threshold;
    c.missing_goes_left = missing_left;
    return c;
}

inline SplitCandidate cat_pair_candidate(uint64_t fa, uint32_t fb, uint8_t k,
                                         std::vector<uint8_t> map_a, std::vector<uint8_t> map_b,
                                         uint64_t cell_mask, bool missing_left) {
    SplitCandidate c = empty_split_candidate(fa);
    c.is_cat_pair_split = true;
    c.cat_pair_feat2 = fb;
    c.cat_pair_k_buckets = k;
    c.cat_pair_bucket_map_a = std::move(map_a);
    c.cat_pair_bucket_map_b = std::move(map_b);
    c.cat_pair_cell_mask = cell_mask;
    c.missing_goes_left = missing_left;
    return c;
}

// Bucket map of n bins cycling through k buckets.
inline std::vector<uint8_t> cycling_buckets(std::size_t n, uint8_t k) {
    std::vector<uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i % k);
    return m;
}

// A full tree of `depth` levels of numeric splits on features chosen from the
// node id, with leaf values equal to their node ids plus 0.5.
inline DecisionTree numeric_tree(uint32_t depth, uint64_t n_features, uint16_t n_bins,
                                 uint32_t seed) {
    std::mt19937 rng(seed);
    NodeArrays a = node_arrays_with_capacity(2u << depth);
    push_leaf_node(a);
    std::vector<std::pair<uint64_t, uint32_t>> frontier{{0, 0}};
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        auto [node, level] = frontier[i];
        if (level == depth) continue;
        auto c = numeric_candidate(rng() % n_features, rng() % n_bins, rng() % 2 == 0);
        auto [l, r] = apply_split_candidate(a, node, c, 0.0);
        frontier.push_back({l, level + 1});
        frontier.push_back({r, level + 1});
    }
    DecisionTree t = into_decision_tree(std::move(a));
    for (std::size_t n = 0; n < t.values.size(); ++n) t.values[n] = static_cast<double>(n) + 0.5;
    return t;
}

}  // namespace korvane::testing
