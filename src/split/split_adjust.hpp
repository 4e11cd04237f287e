// Re-scoring a node's winning split before the grower commits to it: signal
// shrinkage, a noise estimate, audits on hashed halves, a cross-fitted
// self-score, the adaptive complexity penalty and a permutation gate. A
// result <= 0 means the node is not split.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Pressure of the features chosen on the path from the root (adaptive
// mode); the first entry of a feature is the one that counts.
using PathPressure = std::vector<std::pair<uint64_t, double>>;

// Pressure of `feature` in `list`, 0 when it has none.
double feature_pressure(const PathPressure& list, uint64_t feature);

// The size, depth, kind and balance part of the penalty below: the split
// kind's cost times (0.5 ln n + 0.35 ln kc) (1 + 1.5 r^2) / sqrt(H / H_ref)
// (0 for fewer than 3 rows or a non-positive H), times the balance factor
// 1 + 0.25 (1 / sqrt(4 fL fR) - 1) (+inf when a side's hessian is not
// positive). The multi-output grower compares gains with it directly.
double split_complexity_threshold(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t kc,
                                  const SplitCandidate& c, double H, double H_ref, double HL,
                                  double HR);

// Penalty the adaptive grower subtracts from a split's gain: larger for big
// candidate lists, deep nodes, small nodes relative to the root, lopsided
// children and complex split kinds; smaller for features under pressure.
double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t kc,
                                const SplitCandidate& c, double H, double H_ref, double HL,
                                double HR, double p);

// The list with `feature`'s pressure moved towards ln(1 + a / b).
PathPressure update_feature_pressure(const PathPressure& list, uint64_t feature, double a,
                                     double b);

// Factor in [0, 1] by which a split's gain shrinks when the gradients of its
// sides are noisy around their means; none when it cannot be judged.
std::optional<double> shrunk_split_gain(double G, double H, double S, double N, double GL,
                                        double HL, double SL, double NL, double GR, double HR,
                                        double SR, double NR, double lambda, double l1,
                                        double mcw, double nu);

// Weight in [0, 0.6] of the cross-fitted self-score in the blend.
double self_score_blend_weight(uint64_t depth, uint64_t max_depth, const SplitCandidate& c,
                               double H, double H_ref, double HL, double HR);

// The gain of `c` scaled down when its two hashed halves of the rows
// disagree about the direction of the split; g unchanged when it cannot be
// judged or `enabled` is false.
double audit_split_halves(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          uint64_t n, const SplitCandidate& c, double g, double lambda,
                          double l1, double mcw, uint64_t depth, uint64_t seed, uint64_t node);

// Cross-fitted gain of `c` on two hashed halves of the rows (fit on one,
// evaluate on the other, both ways, summed); none when it cannot be fitted.
std::optional<double> self_score_split(const BinnedData& data, std::span<const double> grad,
                                       std::span<const double> hess,
                                       std::span<const uint32_t> rows, uint64_t n,
                                       const SplitCandidate& c, double G, double H,
                                       double lambda, double l1, double mcw, uint64_t seed,
                                       uint64_t node, uint64_t depth);

// The winner's gain as the grower should judge it; <= 0 (or negative
// infinity) keeps the node a leaf. `candidates` is the node's candidate
// feature list, used by the permutation gate. Never changes `c`.
double adjust_split_gain(bool adaptive, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         uint64_t n, double G, double H, double lambda, double l1, double mcw,
                         double H_ref, double p, double nu, const SplitCandidate& c,
                         uint64_t depth, uint64_t max_depth,
                         std::span<const uint64_t> candidates, uint64_t kc, uint64_t seed,
                         uint64_t node);

}  // namespace korvane
