// Outlier-resistant re-estimation of a finished tree's leaf values: a
// clipped Newton step, a median blend, an adaptive mean/median blend or a
// trimmed mean, optionally blended into the old value by row count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct RobustLeafSettings {
    double honest_tau = 0.0;            // > 0 blends the estimate into the old value
    double trim_pct = 0.0;              // trimmed mean: share of the largest |g| dropped
    double median_blend = 0.0;          // weight of the median in the median blend
    double mad_clip = 0.0;              // clipped Newton: clip width in robust deviations
    double adaptive_blend_kappa = 0.0;  // adaptive blend: > 0 on; < 0 forces the Newton refit
    bool median = false;                // the median blend at full weight
    // The estimate may only temper the leaf's Newton step -G / (H + lambda)
    // over the same rows: one of the step's sign is held between 0 and it,
    // one of the other sign gives way to it. For losses whose per-row steps
    // are two-moded (a class's softmax gradients), a trimmed, median or
    // clipped step is the majority's step, not 0 where the Newton step is:
    // boosting would keep pushing a mixed leaf's majority class, and held
    // at 0 a leaf would never move toward its rarer outcome.
    bool within_newton = false;
    // grad and hess are the Poisson loss's: the Newton refit's upward steps
    // stop at the loss's minimum (poisson_leaf_value), and the estimate may
    // only temper that step, as with within_newton (a row's own step
    // (y - mu) / mu runs to many times the leaf's from margins far below
    // its counts).
    bool poisson = false;
};

// Whether any robust estimator is asked for (a negative kappa counts: it
// asks for the plain Newton refit).
bool robust_refit_requested(const RobustLeafSettings& s);

enum class RobustEstimator { ClippedNewton, MedianBlend, AdaptiveBlend, TrimmedMean, Newton };

// The one estimator the settings pick, first match wins in the order of
// the enumeration.
RobustEstimator robust_estimator(const RobustLeafSettings& s);

// Re-estimates every leaf that a row of `rows` reaches with the estimator
// the settings pick, writing its value, node_h_sum and node_count; a leaf
// without rows or without a positive hessian sum keeps all three. The
// Newton estimator is refit_leaf_values_newton with blend honest_tau and
// no L1 term. `row_leaf`, when not empty, gives each data row's leaf in
// place of a walk of the tree's bins.
void refit_leaf_values_robust(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                              const RobustLeafSettings& s, std::span<const uint32_t> row_leaf = {});

// (x, w) pairs sorted by x: the x of the first pair at which the running
// weight reaches half the total, or of the last pair.
struct WeightedValue {
    double x = 0.0;
    double w = 0.0;
};
double weighted_median(std::span<const WeightedValue> sorted, double total);

}  // namespace korvane
