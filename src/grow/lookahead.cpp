/*
 * Scores a node's splits by their own gain plus a discounted measure of what the two children
 * could gain next, and picks the best. The node's inputs are gathered once into a
 * LookaheadContext, which the other functions only read. For each split, the rows are partitioned
 * into a scratch copy, the children are valued by their best further split or by a lookup fit, and
 * lookahead_score blends that value with the split's gain. The reselect loop at the end runs this
 * for the current winner first, then for the best split of other candidate features.
 */
#include "grow/lookahead.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/fit_leaf_lookup.hpp"
#include "grow/node_steps.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// False for NaN and infinity as well as for zero and negative gains.
bool positive_finite(double g) { return std::isfinite(g) && g > 0.0; }

// The best split of one child from its rows, as a gain of 0 or more.
double child_best_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                       double H, uint64_t seed) {
    if (rows.size() < 2) return 0.0;
    std::vector<double> sg(ctx.max_bins, 0.0), sh(ctx.max_bins, 0.0);
    // Passes 0.0 and false where lookahead_reselect_naive passes random_strength and interval, so
    // those two settings do not reach a child's gain.
    const SplitCandidate c = best_split_from_rows(
        *ctx.data, ctx.grad, ctx.hess, rows, G, H, ctx.lambda, ctx.l1_reg, ctx.gamma,
        ctx.min_child_weight, 0.0, ctx.cat_smooth, ctx.candidates, sg, sh, seed, ctx.monotone,
        ctx.gain_penalty, false);
    return std::isfinite(c.gain) ? std::max(c.gain, 0.0) : 0.0;
}

}  // namespace

double lookahead_lookup_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                             double H) {
    // Counting at least one row keeps the division by the square root finite for an empty span.
    // With G = -10, H = 4, lambda = 1 and 4 rows, v = 10 / (5 + 0.5), about 1.82.
    const double n = static_cast<double>(std::max<size_t>(rows.size(), 1));
    const double v = -G / ((H + ctx.lambda) + ctx.lambda / std::sqrt(n));
    const auto fit = fit_leaf_lookup(*ctx.data, ctx.grad, ctx.hess, rows, G, H, v, ctx.lambda,
                                     ctx.gamma, ctx.min_child_weight, ctx.cat_lookup_smooth, false,
                                     std::nullopt, std::nullopt);
    // NaN marks that no lookup was fitted; lookahead_lookup_contribution counts it as 0.
    return fit ? fit->second : std::numeric_limits<double>::quiet_NaN();
}

LookaheadContext lookahead_context(const GrowParams& p, std::span<const uint32_t> rows, double G,
                                   double H, double mcw, uint64_t max_bins,
                                   std::span<const uint64_t> candidates, bool interval,
                                   uint64_t node, uint64_t depth, double root_hess_sum) {
    LookaheadContext c;
    c.data = p.data;
    c.grad = p.grad;
    c.hess = p.hess;
    c.rows = rows;
    c.grad_sum = G;
    c.hess_sum = H;
    c.min_child_weight = mcw;
    c.lambda = p.lambda;
    c.l1_reg = p.l1_reg;
    c.gamma = p.gamma;
    c.random_strength = p.random_strength;
    c.cat_smooth = p.cat_smooth;
    c.cat_lookup_smooth = p.cat_lookup_smooth;
    c.max_bins = max_bins;
    c.candidates = candidates;
    c.monotone = p.monotone_constraints;
    c.gain_penalty = p.gain_penalty;
    c.interval = interval;
    c.lookahead_seed = lookahead_seed(node, p.seed, depth);
    c.root_hess_sum = root_hess_sum;
    c.depth = depth;
    c.max_depth = p.max_depth;
    c.alpha = p.lookahead_alpha;
    // Setting leaf_gain is what switches lookahead_children_gain from the children's best splits
    // to their lookups.
    if (p.leaf_models) c.leaf_gain = lookahead_lookup_gain;
    return c;
}

// The returned spans point into `buffer`, so it must outlive them and stay unchanged while they
// are used. Empty when the split has no usable gain, leaves a side without rows or breaks the
// minimum child weight.
std::optional<LookaheadChildren> lookahead_children(const LookaheadContext& ctx, const SplitCandidate& c,
                                                    std::vector<uint32_t>& buffer) {
    if (!positive_finite(c.gain)) return std::nullopt;
    // Partitioning reorders rows in place, so it works on a copy and the node's own order stays as
    // it was.
    buffer.assign(ctx.rows.begin(), ctx.rows.end());
    const uint64_t m = partition_rows(buffer, c, *ctx.data);
    if (m == 0 || m == buffer.size()) return std::nullopt;
    LookaheadChildren k;
    k.left = std::span<const uint32_t>(buffer.data(), m);
    k.right = std::span<const uint32_t>(buffer.data() + m, buffer.size() - m);
    k.GL = c.left_grad_sum;
    k.HL = c.left_hess_sum;
    if (!std::isfinite(k.GL) || !std::isfinite(k.HL)) std::tie(k.GL, k.HL) = node_sums(ctx.grad, ctx.hess, k.left);
    // The right side is the node's total less the left, which saves a second pass over the rows.
    k.HR = ctx.hess_sum - k.HL;
    k.GR = ctx.grad_sum - k.GL;
    // Written as negated comparisons so that a NaN sum is rejected too.
    if (!(k.HL >= ctx.min_child_weight) || !(k.HR >= ctx.min_child_weight)) return std::nullopt;
    return k;
}

double lookahead_lookup_contribution(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                                     double H) {
    const double g = ctx.leaf_gain(ctx, rows, G, H);
    return std::isnan(g) ? 0.0 : std::max(g, 0.0);
}

double lookahead_children_gain(const LookaheadContext& ctx, const SplitCandidate& c) {
    std::vector<uint32_t> copy;
    const std::optional<LookaheadChildren> kids = lookahead_children(ctx, c, copy);
    if (!kids) return 0.0;
    // Leaf models: both children would carry a lookup, so both gains count.
    if (ctx.leaf_gain != nullptr)
        return lookahead_lookup_contribution(ctx, kids->left, kids->GL, kids->HL) +
               lookahead_lookup_contribution(ctx, kids->right, kids->GR, kids->HR);
    // Only the better child counts here: gains of 3 and 5 give 5, where the lookup branch would
    // add them to 8. The offsets give each child its own seed.
    return std::max(child_best_gain(ctx, kids->left, kids->GL, kids->HL, ctx.lookahead_seed + 101),
                    child_best_gain(ctx, kids->right, kids->GR, kids->HR, ctx.lookahead_seed + 202));
}

// `a` is the children's gain. A split without a positive finite gain scores minus infinity, so it
// loses to any finite score.
double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& c, double a) {
    const double g = c.gain;
    if (!positive_finite(g)) return -std::numeric_limits<double>::infinity();
    const double H = ctx.hess_sum;
    const double ratio = std::clamp(H / std::max(ctx.root_hess_sum, 1e-12), 1e-9, 1.0);
    double HL = c.left_hess_sum;
    // Without a finite stored sum, the left hessian is added up from the rows the split sends
    // left.
    if (!std::isfinite(HL)) {
        HL = 0.0;
        for (uint32_t r : ctx.rows)
            if (split_goes_left(c, *ctx.data, r)) HL += ctx.hess[r];
    }
    const double HR = H - HL;
    const double m = std::isfinite(HL) && std::isfinite(HR) ? std::min(HL, HR) : 0.0;
    // Share of the lighter child, from 0 to 0.5; a node with no hessian counts as wholly uneven.
    const double f = H <= 0.0 ? 0.0 : std::clamp(m / H, 0.0, 0.5);
    const double r = std::min(static_cast<double>(ctx.depth + 1) /
                                  static_cast<double>(std::max<uint64_t>(ctx.max_depth, 1)),
                              1.0);
    // 0 for an even split, growing for uneven splits deep down and in light nodes.
    const double b = std::max(1.0 - 2.0 * f, 0.0) * r / std::sqrt(ratio);
    constexpr double LN_65 = 4.174387269895637;
    const double kc = static_cast<double>(std::max<uint64_t>(ctx.candidates.size(), 2));
    // With H = 100 of a root's 400, HL = 20, depth 1 of 4 and 65 candidates, f = 0.2, r = 0.5 and
    // b = 0.6 * 0.5 / 0.5 = 0.6. For a = 3 that leaves 1.386 - 0.318 - 0.23, about 0.84. The floor
    // at 0 means the lookahead term never goes below zero.
    const double look =
        std::max(std::log(1.0 + std::max(a, 0.0)) - 0.53 * b - 0.23 * std::log(kc) / LN_65, 0.0);
    return std::log(1.0 + g) + ctx.alpha * look;
}

// `winner` must hold a split on entry and is overwritten in place when another scores higher.
void lookahead_reselect_naive(const LookaheadContext& ctx, SplitCandidate& winner) {
    double best = lookahead_score(ctx, winner, lookahead_children_gain(ctx, winner));
    std::vector<double> sg, sh;
    for (uint64_t f : ctx.candidates) {
        if (f == winner.feature) continue;  // the current winner's, which may change
        sg.assign(ctx.max_bins, 0.0);
        sh.assign(ctx.max_bins, 0.0);
        const uint64_t one[1] = {f};
        // Searches one feature at a time, with a seed that depends on the feature and not on its
        // place in the list.
        SplitCandidate c = best_split_from_rows(
            *ctx.data, ctx.grad, ctx.hess, ctx.rows, ctx.grad_sum, ctx.hess_sum, ctx.lambda,
            ctx.l1_reg, ctx.gamma, ctx.min_child_weight, ctx.random_strength, ctx.cat_smooth, one,
            sg, sh, 17 * f + ctx.lookahead_seed + 7, ctx.monotone, ctx.gain_penalty, ctx.interval);
        if (!positive_finite(c.gain)) continue;
        const double s = lookahead_score(ctx, c, lookahead_children_gain(ctx, c));
        // Strictly greater, so a tie keeps the earlier winner.
        if (s > best) {
            best = s;
            winner = std::move(c);
        }
    }
}

}  // namespace korvane
