// Linear leaf terms fitted by the refinement passes: the slot layout (every
// node's ramp slots name the numeric features) and the per-leaf fit of a
// Newton value with ridge slopes on normalised bin indices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The numeric features of `data` in ascending order (a feature past the
// is_categorical column counts as numeric).
std::vector<uint32_t> numeric_features(const BinnedData& data);

// Gives the tree k = features.size() ramp slots per node naming `features`,
// keeping existing slopes, unless its ramp_slopes already hold k per node.
void install_linear_terms(DecisionTree& tree, std::span<const uint32_t> features);

// Newton value -G / (lambda + H), soft-thresholded by l1 / (lambda + H)
// when l1 > 0.
double newton_leaf_value(double G, double H, double lambda, double l1);

// Settings of one leaf's ridge fit.
struct LeafRidgeSettings {
    double lambda = 1.0;       // L2 of the Newton value
    double l1 = 0.0;           // soft threshold of the Newton value
    double ramp_lambda = 10.0; // ridge of the slopes, scaled by max(m / n_leaf, 1)
};

// The fit of one leaf: value and one slope per feature (per raw bin index).
struct LeafRidgeFit {
    double value = 0.0;
    std::vector<double> slopes;  // empty when no slopes were fitted
};

// Fits a leaf from its refit `rows` (n_leaf = rows routed to it, refit or
// not). With m = features.size() >= 2 and n_leaf >= 2m the slopes solve the
// centred ridge system on x_f = bin / sigma_f (0 when missing), sigma_f =
// max(edge count of f, 1); otherwise only the Newton value. H <= 0 gives
// value 0 and no slopes.
LeafRidgeFit fit_leaf_ridge(const BinnedData& data, std::span<const uint32_t> rows,
                            uint64_t n_leaf, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> features,
                            const LeafRidgeSettings& settings);

}  // namespace korvane
