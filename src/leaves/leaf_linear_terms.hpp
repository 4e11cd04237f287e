// Leaf terms fitted by the refinement passes: the slot layouts (every
// node's ramp slots name the numeric features, or its nearest ancestors'
// split features; quadratic pairs over the numeric features) and the
// per-leaf fit of a Newton value with ridge slopes on normalised bin
// indices.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// a * b as an element count of doubles; an impossible size throws
// std::bad_alloc (the caller's MemoryError), never wraps.
uint64_t leaf_term_count(uint64_t a, uint64_t b);

// The numeric features of `data` in ascending order (a feature past the
// is_categorical column counts as numeric).
std::vector<uint32_t> numeric_features(const BinnedData& data);

// Gives the tree k = features.size() ramp slots per node naming `features`,
// keeping existing slopes, unless its ramp_slopes already hold k per node.
void install_linear_terms(DecisionTree& tree, std::span<const uint32_t> features);

// Ramp slots, unless ramp_slopes already hold k per node: with k = 1 each
// node's slot names its parent's split feature (the root's none), with
// k >= 2 the split features of its k nearest ancestors, nearest first.
void install_ramp_terms(DecisionTree& tree, uint64_t k);

// All pairs (features[i], features[j]), i < j, first index major.
std::vector<std::pair<uint64_t, uint64_t>> feature_pairs(std::span<const uint32_t> features);

// Gives the tree the shared quadratic pairs and resizes quad_slopes to one
// per pair per node (existing entries kept, new ones 0).
void install_quad_terms(DecisionTree& tree, std::span<const std::pair<uint64_t, uint64_t>> pairs);

// Newton value -G / (lambda + H), soft-thresholded by l1 / (lambda + H)
// when l1 > 0.
double newton_leaf_value(double G, double H, double lambda, double l1);

// Settings of one leaf's ridge fit.
struct LeafRidgeSettings {
    double lambda = 1.0;       // L2 of the Newton value
    double l1 = 0.0;           // soft threshold of the Newton value
    double ramp_lambda = 10.0; // ridge of the slopes, scaled by max(d / n_leaf, 1)
    bool poisson = false;      // a value-only leaf takes poisson_leaf_value
};

// The fit of one leaf: value, one slope per feature (per raw bin index) and
// one per quadratic pair (per product of raw bin indices).
struct LeafRidgeFit {
    double value = 0.0;
    std::vector<double> slopes;  // empty when no slopes were fitted
    std::vector<double> quad;    // empty when no quadratic terms were fitted
};

// Fits a leaf from its refit `rows` (n_leaf = rows routed to it, refit or
// not), the rule of the multiclass refinement. With m = features.size()
// >= 2 and n_leaf >= 2m the slopes solve the centred ridge system on
// x_f = bin / sigma_f (0 when missing), sigma_f = max(edge count of f, 1);
// otherwise only the Newton value. H <= 0 gives value 0 and no slopes.
LeafRidgeFit fit_leaf_ridge(const BinnedData& data, std::span<const uint32_t> rows,
                            uint64_t n_leaf, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> features,
                            const LeafRidgeSettings& settings);

// The rule of the single-output refinement: no terms (m = 0, no pairs) gives
// the Newton value; one feature and no pairs the one-slope rule (no row
// minimum); otherwise, from 3 routed rows on, the centred ridge system over
// the features and the pair products x_a * x_b. H <= 0 gives value 0.
LeafRidgeFit fit_leaf_terms(const BinnedData& data, std::span<const uint32_t> rows,
                            uint64_t n_leaf, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> features,
                            std::span<const std::pair<uint64_t, uint64_t>> pairs,
                            const LeafRidgeSettings& settings);

}  // namespace korvane
