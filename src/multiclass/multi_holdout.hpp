// The held-out check of a multi-output node's winning split: leaves fitted
// on one hash half of the node's rows, scored on the other half, both ways,
// and blended into the in-sample gain, which it can only lower.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Class sums of the listed rows that `split` sends left (class c of row r at
// r + c * stride). Both outputs are zeroed over their whole length first.
void left_class_sums(const SplitCandidate& split, const BinnedData& data,
                     std::span<const double> grad, std::span<const double> hess, uint64_t k,
                     uint64_t stride, std::span<const uint32_t> rows, std::span<double> out_grad,
                     std::span<double> out_hess);

// Second-order loss reduction on `eval_rows` of the split's leaves fitted on
// `fit_rows` against the node's single leaf fitted there; -inf when a fitted
// side's hessian total is below min_side_hess or a fitted leaf is not finite.
double holdout_gain_multi(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, uint64_t k, uint64_t stride,
                          std::span<const uint32_t> fit_rows, double lambda, double min_side_hess,
                          std::span<const uint32_t> eval_rows, std::span<const double> fit_grad,
                          std::span<const double> fit_hess, std::span<const double> eval_grad,
                          std::span<const double> eval_hess, const SplitCandidate& split);

// Nodes smaller than this are never audited; each half needs this many rows.
inline constexpr uint64_t AUDIT_MIN_NODE_ROWS = 96;
inline constexpr uint64_t AUDIT_MIN_HALF_ROWS = 24;

// The audited gain of `split` (gain unchanged when the audit is off or
// cannot run): min(gain, (1 - w) gain + w (a + b)), w = min(1.4 p + 0.1, 0.28).
double holdout_audit_multi(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, uint64_t k, uint64_t stride,
                           std::span<const uint32_t> rows, const SplitCandidate& split,
                           double lambda, double min_child_weight, uint64_t depth, uint64_t seed);

// The share of the held-out estimate in the audited gain.
double holdout_audit_weight(double pessimism);

}  // namespace korvane
