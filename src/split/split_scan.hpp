// The best split of one feature of one node: a threshold of a numeric
// feature (missing rows left or right), a cut of the categories along one of
// several orderings, or an interval of bins.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// The scan on the feature's column of a node histogram (per-bin sums over
// the non-missing rows; Gm, Hm the missing rows' sums; G, H the node's).
SplitCandidate best_split_for_feature_hist(uint64_t feature, const BinnedData& data,
                                           std::span<const double> grad_slots,
                                           std::span<const double> hess_slots, uint64_t seed,
                                           double Gm, double Hm, double G, double H,
                                           double lambda_reg, double l1_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           double cat_smooth, int8_t monotone,
                                           double gain_penalty, bool interval_splits);

// The same scan with the per-bin sums accumulated from the node's rows into
// the caller's scratch (at least the feature's slot count each; only those
// entries are zeroed, and they hold the sums on return).
SplitCandidate best_split_for_feature_rows(uint64_t feature, const BinnedData& data,
                                           std::span<const double> grad,
                                           std::span<const double> hess,
                                           std::span<const uint32_t> rows, double G, double H,
                                           double lambda_reg, double l1_reg, double gamma,
                                           double min_child_weight, double random_strength,
                                           double cat_smooth, uint64_t seed,
                                           std::span<double> scratch_grad,
                                           std::span<double> scratch_hess, int8_t monotone,
                                           double gain_penalty, bool interval_splits);

// best_split_for_feature_hist of a categorical feature over the ordering
// of one kind alone (category_ordering_of_kind): the empty candidate when
// the kind does not apply. The histogram scan's candidate is the first of
// the kinds' candidates with the largest gain (an ordering that repeats an
// earlier one's bins scores as that one, so it never wins), which lets a
// node's wide category be scanned one ordering a task.
SplitCandidate categorical_split_of_kind(uint64_t feature, const BinnedData& data,
                                         std::span<const double> grad_slots, std::span<const double> hess_slots,
                                         uint64_t seed, double Gm, double Hm, double G, double H,
                                         double lambda_reg, double l1_reg, double gamma, double min_child_weight,
                                         double random_strength, double cat_smooth, double gain_penalty,
                                         unsigned kind);

// The kinds, from 0, that categorical_split_of_kind can find a candidate
// of on the data: the ratio and z-score orderings (3 and 4) need prototype
// bins, so without them a split of the kinds needs none of their scans.
unsigned ordering_kinds_of(const BinnedData& data);

// The histogram scan's candidate of a categorical feature from its kinds'
// candidates, in kind order (the first ordering_kinds_of(data) at least;
// the others give the empty candidate): the first with the largest gain,
// moved out of `kinds`, or the empty candidate of `feature` when none has
// a finite gain.
SplitCandidate first_best_of_kinds(uint64_t feature, std::span<SplitCandidate> kinds);

// The scan of best_split_for_feature_rows on per-bin sums it would have
// accumulated (in row-list order, Gm and Hm the missing rows' sums, 0.0 when
// the rows have none): unlike the histogram scan it scores the missing-right
// side even without missing rows.
SplitCandidate best_split_for_feature_row_sums(uint64_t feature, const BinnedData& data,
                                               std::span<const double> grad_slots,
                                               std::span<const double> hess_slots, double Gm,
                                               double Hm, double G, double H, double lambda_reg,
                                               double l1_reg, double gamma,
                                               double min_child_weight, double random_strength,
                                               double cat_smooth, uint64_t seed, int8_t monotone,
                                               double gain_penalty, bool interval_splits);

// The scan best_split_for_feature_hist runs on a numeric feature when every
// optional rule is off (the bins passing their tests listed block by block,
// missing rows left, and right too when Gm or Hm is not 0), on the
// processor's vector kernel or, with `portable`, the plain one: for the
// tests, which hold both to the one-loop scan bit for bit.
SplitCandidate plain_threshold_scan(uint64_t feature, std::span<const double> grad_slots,
                                    std::span<const double> hess_slots, double Gm, double Hm, double G,
                                    double H, double lambda_reg, double gamma, double min_child_weight,
                                    bool portable);

}  // namespace korvane
