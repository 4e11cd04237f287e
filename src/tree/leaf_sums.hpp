// Per-node sums of the gradients of listed rows, in list order, built in
// one pass or, for long lists, in parallel: the leave-one-out score update
// needs them once per tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

struct LeafSums {
    std::vector<double> grad;
    std::vector<double> hess;
    std::vector<uint32_t> count;
};

// Sums of n_nodes nodes, every one zero.
LeafSums zero_leaf_sums(std::size_t n_nodes);

// For each node id below n_nodes (every leaf_of entry is one): the gradient and hessian sums and the
// count of the rows of `rows` whose leaf_of entry is that node; rows at or
// past leaf_of.size() are skipped. Each sum starts at 0.0 and adds its rows
// in list order, exactly as one pass over the list does, whatever the
// thread count. Sets in_subset[r] = 1 for every counted row r
// (in_subset.size() == leaf_of.size()).
// Lists of at least `parallel_min_rows` (on more than one thread) have
// their rows' leaves and gradients gathered in parallel into list-ordered
// buffers, then summed in one pass over those. On a shuffled sample of
// 500,000 of 1,000,000 rows the pass over the data took 15 ms a tree (its
// four random reads a row), three parallel counting-sort passes 6.5 ms.
inline constexpr std::size_t LEAF_SUMS_PARALLEL_NEVER = SIZE_MAX;
inline constexpr std::size_t LEAF_SUMS_GATHER_MIN_ROWS = 65536;
LeafSums leaf_sums_in_list_order(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::size_t n_nodes, std::span<uint8_t> in_subset,
                                 std::size_t parallel_min_rows = LEAF_SUMS_GATHER_MIN_ROWS);

// The same sums over the list of every row in row order (0, 1, ..., n-1
// for n = leaf_of.size()), which marks no subset: every row is in it. One
// pass without the list's loads and marks, about twice as fast per row.
// Empty when a leaf_of entry is not below n_nodes (a row with no leaf, such
// as one the grower did not place): reading every entry, the pass finds
// such a row without a pass of its own.
std::optional<LeafSums> leaf_sums_in_row_order(std::span<const uint32_t> leaf_of, std::span<const double> grad,
                                               std::span<const double> hess, std::size_t n_nodes);

// The gradient and hessian sums of leaf_sums_in_row_order alone, into
// out.grad and out.hess (n_nodes = out.grad.size()), for a caller that
// counts the rows elsewhere: a pass without the counts' stores is about 15 %
// faster. False when a leaf_of entry is not below n_nodes.
bool leaf_gradient_sums_in_row_order(std::span<const uint32_t> leaf_of, std::span<const double> grad,
                                     std::span<const double> hess, LeafSums& out);

}  // namespace korvane
