// Scoring a given split outside the histogram scan: the cross-fitted
// held-out audit, its one-direction building block, and the gain of a split
// recounted from a row list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Splits the rows into two hash-chosen halves and returns the held-out loss
// reductions (fit on A / evaluate on B, fit on B / evaluate on A); absent
// below 64 rows, for a half under 24 rows or under min_child_weight, or when
// either estimate is not finite.
std::optional<std::pair<double, double>> holdout_split_estimate(
    const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double lambda_reg, double l1_reg,
    double min_child_weight, const SplitCandidate& candidate, uint64_t seed);

// Drop of the second-order loss on the evaluation rows when the split's leaf
// values, fitted on the fit rows, replace the fitted parent value. Negative
// infinity when the split cannot be fitted.
double holdout_split_gain(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> fit_rows,
                          std::span<const uint32_t> eval_rows, double Gf, double Hf, double Ge,
                          double He, double lambda_reg, double l1_reg, double min_child_weight,
                          const SplitCandidate& candidate);

// Gain of a numeric (threshold) or categorical (mask) split of `feature`
// counted from the rows, without an L1 threshold; negative infinity when not
// allowed.
double split_gain_on_rows(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          uint64_t feature, double G, double H, double lambda_reg, double gamma,
                          double min_child_weight, double gain_penalty, uint16_t threshold_bin,
                          bool missing_goes_left, bool is_cat_split,
                          std::span<const uint64_t> cat_mask);

}  // namespace korvane
