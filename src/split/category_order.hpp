// The categories of a node as a list of per-bin sums, the candidate orders
// in which a categorical scan cuts them, and the reduction of an order's cut
// positions to a few promising ones.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

// The node's sums over the non-missing rows whose bin is `bin`.
struct CategoryStat {
    uint64_t bin = 0;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
};

// The category list of a node: one record per bin 0..m-1 whose hessian sum
// is greater than 0.0, in ascending bin order.
std::vector<CategoryStat> category_list(const double* grad, const double* hess, uint64_t m);

// One to five distinct orderings of `stats` (by bin, smoothed mean, shrunk
// mean, ratio, z-score), each a stable sort by its key.
std::vector<std::vector<CategoryStat>> category_orderings(const std::vector<CategoryStat>& stats,
                                                          uint64_t cat_prototype_bins,
                                                          double prior, double smoothing);

// The kinds of ordering, in the order category_orderings appends them: by
// bin, smoothed mean, shrunk mean, ratio, z-score.
inline constexpr unsigned CATEGORY_ORDERING_KINDS = 5;

// The ordering of one kind alone, or none when its condition does not hold
// (category_orderings keeps those of every kind, in kind order, less any
// whose bins repeat an earlier one's).
std::optional<std::vector<CategoryStat>> category_ordering_of_kind(const std::vector<CategoryStat>& stats,
                                                                   uint64_t cat_prototype_bins, double prior,
                                                                   double smoothing, unsigned kind);

// Which of the len - 1 cut positions of an ordering are evaluated: all of
// them for short lists, else quantile, contrast and gain cuts.
std::vector<bool> coarse_bin_groups(const std::vector<CategoryStat>& items,
                                    uint64_t cat_prototype_bins);

}  // namespace korvane
