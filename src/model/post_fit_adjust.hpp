// Changes to a fitted model that need no retraining: the per-tree weights,
// corrections added to leaf values, and the bandwidth of soft routing. They
// write prediction fields only (the tree structure never changes), so a
// saved model keeps them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model_record.hpp"

namespace korvane {

// Replaces `dart_tree_weights`. Empty clears them (every tree weighs 1.0).
// Otherwise one weight per tree, each finite and >= 0 (so -0.0 passes). On
// an invalid input nothing changes and the error text is returned; an
// empty text means success.
std::string set_tree_weights(KorvaneModel& model, std::vector<double>&& weights);

// Adds delta[i] to the value of leaf node_idx[i] of tree tree_idx[i], in
// order. The first invalid entry (also a non-finite delta, or one that
// would make the leaf value non-finite) stops the call with its error text;
// the entries before it stay applied. Empty text means every entry applied.
std::string add_leaf_corrections(KorvaneModel& model, std::span<const uint32_t> tree_idx,
                                 std::span<const uint32_t> node_idx, std::span<const double> delta);

// Stores the bandwidth clamped to [0, 10]; NaN is kept (prediction routes
// hard when the bandwidth is not positive).
void set_soft_predict_bandwidth(KorvaneModel& model, double bandwidth);

}  // namespace korvane
