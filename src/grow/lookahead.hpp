// Lookahead re-selection of a depth-wise node's winner: every other
// candidate feature's best split is scored together with the best gain its
// children could reach, and the best-scoring candidate wins. The children
// are searched on a copy of the node's rows; the working buffer is never
// reordered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

struct LookaheadContext;

// Gain of a child's leaf lookup (0 or more), or NaN when no lookup fits;
// the child's rows and sums are given. Used when the tree has leaf models.
using LookaheadLeafGain = double (*)(const LookaheadContext& ctx, std::span<const uint32_t> rows,
                                     double G, double H);

// What the lookahead reads of one node and of the grower's settings.
struct LookaheadContext {
    const BinnedData* data = nullptr;
    std::span<const double> grad, hess;
    std::span<const uint32_t> rows;  // the node's rows
    double grad_sum = 0.0, hess_sum = 0.0;
    double min_child_weight = 1e-10;  // floored
    double lambda = 1.0, l1_reg = 0.0, gamma = 0.0;
    double random_strength = 0.0;     // the plain setting, never the thermal value
    double cat_smooth = 0.0;
    double cat_lookup_smooth = 0.0;
    uint64_t max_bins = 1;
    std::span<const uint64_t> candidates;  // the node's candidate features
    std::span<const int8_t> monotone;
    double gain_penalty = 0.0;
    bool interval = false;            // the node's interval flag
    uint64_t lookahead_seed = 0;      // node id + seed + 31 x depth
    double root_hess_sum = 0.0;
    uint64_t depth = 0, max_depth = 0;
    double alpha = 0.0;               // lookahead_alpha
    LookaheadLeafGain leaf_gain = nullptr;  // set when the tree has leaf models
};

// The gain of the best expert of a child (fit_leaf_lookup with the
// child's value and cat_lookup_smooth, its other options off), NaN when
// none gains: the leaf_gain of trees with leaf models.
double lookahead_lookup_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                             double H);

// node id + seed + 31 x depth, wrapping.
inline uint64_t lookahead_seed(uint64_t node, uint64_t seed, uint64_t depth) {
    return node + seed + 31 * depth;
}

// The context of node `node` at `depth` of a depth-wise grower with
// settings `p`; trees with leaf models score children by their lookups.
LookaheadContext lookahead_context(const GrowParams& p, std::span<const uint32_t> rows, double G,
                                   double H, double min_child_weight, uint64_t max_bins,
                                   std::span<const uint64_t> candidates, bool interval,
                                   uint64_t node, uint64_t depth, double root_hess_sum);

// The two children of `c` on the node's rows partitioned (left rows first,
// in order) in `buffer`, with their sums; none when `c` does not gain, one
// side is empty or a side is under the minimum child weight.
struct LookaheadChildren {
    std::span<const uint32_t> left, right;
    double GL = 0.0, HL = 0.0, GR = 0.0, HR = 0.0;
};
std::optional<LookaheadChildren> lookahead_children(const LookaheadContext& ctx, const SplitCandidate& c,
                                                    std::vector<uint32_t>& buffer);

// With leaf models: one child's part of the children gain, its lookup's
// gain (0 when none fits or it loses); the two children's parts add.
double lookahead_lookup_contribution(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                                     double H);

// The best gain available one level below `c`: the larger of the two
// children's best split gains, or with leaf models the sum of their lookup
// gains. 0 when `c` cannot split the node.
double lookahead_children_gain(const LookaheadContext& ctx, const SplitCandidate& c);

// ln(1 + g) + alpha x look, where look rewards the children's gain `a` and
// charges uneven splits of light, deep nodes and long candidate lists.
// Negative infinity when c's gain is not a positive finite number.
double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& c, double a);

// Replaces `winner` by the best-scoring one-feature candidate, if any
// scores strictly higher: the steps one by one, each child searched by the
// row path. The grower runs lookahead_reselect (lookahead_search.hpp); this
// form is its reference in the tests.
void lookahead_reselect_naive(const LookaheadContext& ctx, SplitCandidate& winner);

}  // namespace korvane
