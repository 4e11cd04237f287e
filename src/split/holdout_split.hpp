// Scoring a given split outside the histogram scan: the cross-fitted
// held-out audit, its one-direction building block, and the gain of a split
// recounted from a row list.
#pragma once

#include <cstddef>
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
// allowed. The reference for honest_split_search's one-pass form.
double split_gain_on_rows(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          uint64_t feature, double G, double H, double lambda_reg, double gamma,
                          double min_child_weight, double gain_penalty, uint16_t threshold_bin,
                          bool missing_goes_left, bool is_cat_split,
                          std::span<const uint64_t> cat_mask);

// Whether split_gain_on_rows walks the rows at all: two rows and
// min_child_weight of hessian.
inline bool rows_can_be_scored(std::size_t n_rows, double H, double min_child_weight) {
    return !(n_rows < 2 || H < min_child_weight);
}

// Throws unless `feature` has a column, edges and a bin column in the data.
void check_scored_feature(const BinnedData& data, uint64_t feature);

// The side of a row with bin `b`: missing rows follow `missing_goes_left`,
// the others the category mask or the threshold.
inline bool bin_goes_left(uint16_t b, uint16_t threshold_bin, bool missing_goes_left,
                          bool is_cat_split, std::span<const uint64_t> cat_mask) {
    if (b == MISSING_BIN) return missing_goes_left;
    if (is_cat_split) {
        const std::size_t word = b >> 6;
        return word < cat_mask.size() && ((cat_mask[word] >> (b & 63)) & 1u) != 0;
    }
    return b <= threshold_bin;
}

// One row of the walk: its bin on the split's feature, gradient and hessian.
struct RowOnFeature {
    uint16_t bin;
    double grad, hess;
};

// The walk's sums: gradient and hessian of the left side, hessian of the
// missing rows.
struct SideSums {
    double GL = 0.0, HL = 0.0, Hm = 0.0;
};

// The walk of split_gain_on_rows over rows row(0) .. row(n-1), each sum
// added in that order.
template <class Row>
SideSums side_sums(std::size_t n, Row&& row, uint16_t threshold_bin, bool missing_goes_left,
                   bool is_cat_split, std::span<const uint64_t> cat_mask) {
    SideSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const RowOnFeature v = row(i);
        if (v.bin == MISSING_BIN) s.Hm += v.hess;
        if (bin_goes_left(v.bin, threshold_bin, missing_goes_left, is_cat_split, cat_mask)) {
            s.GL += v.grad;
            s.HL += v.hess;
        }
    }
    return s;
}

// split_gain_on_rows from the walk's sums: the left side GL, HL and the
// missing rows' hessian Hm of a node with totals G, H.
double split_gain_from_sums(const BinnedData& data, uint64_t feature, double G, double H,
                            double GL, double HL, double Hm, double lambda_reg, double gamma,
                            double min_child_weight, double gain_penalty);

}  // namespace korvane
