// The tree record (parallel per-node arrays) and the node arrays a grower
// builds it in.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tree/split_candidate.hpp"

namespace korvane {

inline constexpr uint32_t LEAF_FEATURE = 0xFFFFFFFFu;
inline constexpr uint32_t SCORE_SPLIT_FEATURE = 0xFFFFFFFEu;

// Per-leaf categorical (or coarse numeric) lookup over one to three features.
struct CatLookup {
    uint32_t feature = 0;
    uint32_t feature2 = NO_FEATURE;
    uint32_t feature3 = NO_FEATURE;
    std::vector<double> bin_values;
    double default_value = 0.0;
    bool is_numeric = false;
    uint64_t n_coarse_bins = 0;
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
};

struct DecisionTree {
    std::vector<uint32_t> split_features;
    std::vector<uint16_t> split_bins;
    std::vector<double> values;
    std::vector<uint32_t> left_children;
    std::vector<uint32_t> right_children;
    std::vector<bool> missing_goes_left;
    std::vector<bool> is_oblique_split;
    std::vector<bool> is_cat_split;
    std::vector<std::vector<uint64_t>> cat_left_masks;
    std::vector<uint32_t> oblique_features;   // two per node
    std::vector<float> oblique_weights;       // two per node
    std::vector<float> oblique_thresholds;
    std::vector<std::optional<CatLookup>> cat_lookups;
    std::vector<double> ramp_slopes;          // ramp_k per node, or empty
    std::vector<uint32_t> ramp_features;
    uint64_t ramp_k = 1;
    std::vector<double> leaf_pair_slopes;     // per node, or empty
    std::vector<uint32_t> leaf_pair_features; // two per node, or empty
    std::vector<double> quad_slopes;          // quad_n_interactions per node, or empty
    std::vector<std::pair<uint64_t, uint64_t>> quad_pairs;
    uint64_t quad_n_interactions = 0;
    std::vector<double> node_h_sum;
    std::vector<uint32_t> node_count;
    std::vector<uint32_t> cat_pair_feat2;
    std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
    std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
    std::vector<uint64_t> cat_pair_cell_mask;
    std::vector<uint8_t> cat_pair_k_buckets;
};

// A tree under construction: the per-node columns of DecisionTree.
struct NodeArrays {
    std::vector<uint32_t> split_features;
    std::vector<uint16_t> split_bins;
    std::vector<double> values;
    std::vector<uint32_t> left_children;
    std::vector<uint32_t> right_children;
    std::vector<bool> missing_goes_left;
    std::vector<bool> is_oblique_split;
    std::vector<bool> is_cat_split;
    std::vector<std::vector<uint64_t>> cat_left_masks;
    std::vector<uint32_t> oblique_features;
    std::vector<float> oblique_weights;
    std::vector<float> oblique_thresholds;
    std::vector<std::optional<CatLookup>> cat_lookups;
    std::vector<double> node_h_sum;
    std::vector<uint32_t> node_count;
    std::vector<uint32_t> cat_pair_feat2;
    std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
    std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
    std::vector<uint64_t> cat_pair_cell_mask;
    std::vector<uint8_t> cat_pair_k_buckets;
};

}  // namespace korvane
