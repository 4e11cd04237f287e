// Orderings of a categorical feature's categories for the multi-output
// split search, and the scoring of every prefix cut of one ordering.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/multi_partition_gain.hpp"

namespace korvane {

// The best partition of one feature found so far; a categorical best sends
// order[0 ..= prefix_end] left.
struct MultiSplitBest {
    double gain = -std::numeric_limits<double>::infinity();
    uint64_t bin = 0;
    bool missing_goes_left = true;
    bool categorical = false;
    std::vector<uint64_t> order;
    uint64_t prefix_end = 0;
};

// One feature's histograms and scoring terms, shared by all its orderings.
struct OrderingEvalContext {
    uint64_t feature = 0;
    uint64_t stride = 0;  // B: class c, bin b of hist_grad / hist_hess at c * B + b
    std::span<const double> hist_grad, hist_hess;
    std::span<const double> hist_prob, hist_cross;  // bin-major, full-Hessian mode
    const MultiMissingSide* missing = nullptr;
    const MultiGainTerms* terms = nullptr;
    uint64_t seed = 0;
    const BinnedData* data = nullptr;  // n_features, split_pessimism, cat_audit_strength, cat_prototype_bins
    std::span<const double> smoothed_projected_mean;  // per bin
    MultiSplitBest* best = nullptr;
};

// Scores the cut after each item but the last of `order` (all cuts for up
// to 32 items, else those coarse_bin_groups flags), missing rows left then
// right; replaces the running best only on a strictly greater gain.
void evaluate_feature_multi(const OrderingEvalContext& ctx, std::span<const uint64_t> order);

// Whether item a sorts before item b: by the projection of its row of
// `rows` (item-major, K per item) on v over min(K, |v|) classes, then by
// `tie`; equal or NaN projections with no smaller tie count as equal.
bool compare_by_projection(uint64_t k, std::span<const double> v, std::span<const double> rows,
                           std::span<const double> tie, uint64_t a, uint64_t b);

// Stable in-place sort of `items` by compare_by_projection.
void sort_by_projection(std::span<uint64_t> items, uint64_t k, std::span<const double> rows,
                        std::span<const double> tie, std::span<const double> v);

// Stable in-place sort of `items` ascending by values[item]; a NaN value
// moves past nothing.
void argsort_by_value(std::span<uint64_t> items, std::span<const double> values);

}  // namespace korvane
