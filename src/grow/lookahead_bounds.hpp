// Upper bounds on the children gain of a lookahead candidate, so that most
// candidates are dropped before their children are searched. Each bound is
// proved in its definition; the search uses them only to skip work, never
// to score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grow/lookahead.hpp"
#include "split/row_sums.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// An upper bound on the children gain of `c` (the larger child's best
// split gain), from q_left and q_right, the sums of g^2 / h over the node's
// rows on each side of `c`, every hessian positive. +infinity where it does
// not hold: leaf models, a negative lambda, anything not finite.
double lookahead_children_gain_bound(const LookaheadContext& ctx, const SplitCandidate& c, double q_left,
                                     double q_right);

// The node's per-bin sums over its rows in list order, column c for
// ctx.candidates[c], with the per-bin sums of g^2 / h, and how far a sum
// of per-bin sums taken from them may lie from the same sum of a child's
// own per-bin sums (see lookahead_node_margins).
struct LookaheadNodeSums {
    RowSums sums;
    std::vector<double> q_bins, q_missing;  // column c at c * max_bins, and per column
    double error_grad = 0.0, error_hess = 0.0;
};

// Sets node.error_grad and node.error_hess for a node of `n` rows whose
// absolute gradients sum to `abs_grad` and hessians to `abs_hess`.
void lookahead_node_margins(LookaheadNodeSums& node, uint64_t n, uint64_t max_bins, double abs_grad,
                            double abs_hess);

// An upper bound on a child's best split gain (0 or more) over `count`
// of the node's candidates from `first` on: the child holds the node's
// rows that its sibling does not, column c of `sibling` holds the
// sibling's own per-bin sums of ctx.candidates[first + c], and G, H are
// the child's sums. The child's per-bin sums are taken as the node's less
// the sibling's; +infinity where the bound does not hold. The bound over
// all candidates is the largest of those over any split of them in runs.
double sibling_child_gain_bound(const LookaheadContext& ctx, const LookaheadNodeSums& node,
                                const RowSums& sibling, double G, double H, std::size_t first = 0,
                                std::size_t count = SIZE_MAX);

}  // namespace korvane
