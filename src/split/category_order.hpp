// The categories of a node as a list of per-bin sums, the candidate orders
// in which a categorical scan cuts them, and the reduction of an order's cut
// positions to a few promising ones.
#pragma once

#include <cstddef>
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

// The same functions written item by item, for the tests of the faster
// forms above and below.
std::optional<std::vector<CategoryStat>> category_ordering_of_kind_reference(const std::vector<CategoryStat>& stats,
                                                                             uint64_t cat_prototype_bins,
                                                                             double prior, double smoothing,
                                                                             unsigned kind);
std::vector<bool> coarse_bin_groups_reference(const std::vector<CategoryStat>& items, uint64_t cat_prototype_bins);

// A category list or ordering as parallel arrays, which the per-category
// loops read a vector at a time. The arrays only grow: a thread's scan
// reuses them node after node without allocating. Bins are 32-bit (a
// column has at most 65,536 slots).
struct CategoryColumns {
    std::size_t n = 0;
    std::vector<uint32_t> bin;
    std::vector<double> grad, hess;
    void grow(std::size_t size);
};

// A list of records into columns.
void columns_of(const std::vector<CategoryStat>& items, CategoryColumns& out);

// category_list into columns (`portable` keeps it off the vector kernel,
// for the tests).
void category_columns(const double* grad, const double* hess, uint64_t m, CategoryColumns& out,
                      bool portable = false);

// category_ordering_of_kind into `out`; false when the kind does not apply
// (`out` is then unspecified). `portable` keeps the keys off the vector
// kernels, for the tests.
bool ordering_columns(const CategoryColumns& stats, uint64_t cat_prototype_bins, double prior, double smoothing,
                      unsigned kind, CategoryColumns& out, bool portable = false);

// The cut positions an ordering's scan evaluates, with the running sums it
// evaluates them by. Buffers only grow, as in CategoryColumns.
struct CoarseCuts {
    bool all = false;              // every position 0..n-2
    std::vector<uint32_t> listed;  // else these, ascending, distinct
    // cum_g[p], cum_h[p]: the sums of items 0..p from +0.0 in item order,
    // for p < n - 1.
    std::vector<double> cum_g, cum_h;
    std::vector<double> mean, scores;  // scratch
    std::vector<std::size_t> best;     // scratch
    std::size_t count(std::size_t n) const { return all ? (n > 0 ? n - 1 : 0) : listed.size(); }
};

// coarse_bin_groups of the ordering's columns into `out`.
void coarse_cuts(const CategoryColumns& items, uint64_t cat_prototype_bins, CoarseCuts& out, bool portable = false);

}  // namespace korvane
