/*
 * Judges a node's winning split on a subset of rows and returns a verdict, leaving the split
 * itself unchanged. One test compares two candidates on a hashed half of the node's rows; the
 * other routes held-out rows through the split and sums their gain. With too few rows, neither
 * rejects.
 */
#include "grow/node_audits.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "grow/node_steps.hpp"
#include "split/histogram.hpp"
#include "split/holdout_split.hpp"

namespace korvane {

bool interval_split_stands(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows, double G,
                           double H, double lambda, double l1, double mcw, const SplitCandidate& w,
                           const SplitCandidate& a, uint64_t node, uint64_t seed, uint64_t depth) {
    // Depends only on node, seed and depth, so a repeated call draws the same half whatever the
    // row order.
    const uint64_t h =
        (node * 0xBF58476D1CE4E5B9ull) ^ seed ^ (depth * 0x9E3779B97F4A7C15ull);
    std::vector<uint32_t> half;
    half.reserve(rows.size() / 2 + 16);
    for (uint32_t r : rows)
        if (((uint64_t{r} * 0xD6E8FD9D50D51735ull + h) >> 63) == 0) half.push_back(r);
    if (half.size() < INTERVAL_AUDIT_MIN_HALF || half.size() == rows.size()) return true;
    const auto [Gh, Hh] = node_sums(grad, hess, half);
    const double hw = holdout_split_gain(data, grad, hess, rows, half, G, H, Gh, Hh, lambda, l1, mcw, w);
    double ha = holdout_split_gain(data, grad, hess, rows, half, G, H, Gh, Hh, lambda, l1, mcw, a);
    // std::max would pass a NaN through and fail the comparison below; as 0 it leaves w needing
    // only more than 1e-12.
    if (std::isnan(ha)) ha = 0.0;
    // The interval split costs a second cut: demand 15 % more held-out gain.
    return std::isfinite(hw) && hw > std::max(ha, 0.0) * 1.15 + 1e-12;
}

HonestCheck honest_arbitration(const BinnedData& data, std::span<const double> grad,
                               std::span<const double> hess, std::span<uint32_t> held_out,
                               double lambda, const SplitCandidate& w) {
    if (held_out.size() < HONEST_MIN_ROWS) return {};
    // The rows stay reordered even when the split is refused.
    const uint64_t m = partition_rows(held_out, w, data);
    const auto [GL, HL] = node_sums(grad, hess, held_out.subspan(0, m));
    const auto [Gh, Hh] = node_sums(grad, hess, held_out);
    const double GR = Gh - GL, HR = Hh - HL;
    // With GL = 3, GR = -3, HL = HR = 2 and lambda = 1 this is 3 + 3 - 0 = 6: approved.
    const double gain = GL * GL / (HL + lambda) + GR * GR / (HR + lambda) - Gh * Gh / (Hh + lambda);
    if (std::isfinite(gain) && gain > 0.0) return {HonestVerdict::approved, m};
    return {HonestVerdict::refused, 0};
}

}  // namespace korvane
