#include "grow/lookahead_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "split/histogram.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

constexpr double kNone = std::numeric_limits<double>::infinity();

// Both bounds rest on the score of a child's split: the Newton gain
// 1/2 (T(GL)^2 / (HL + lambda) + T(GR)^2 / (HR + lambda) - T(G)^2 / (H + lambda)) - gamma,
// after which every rule of the scan (variance penalty, pessimism and
// audit shrinks, contrast and missing-mass penalties, the held-out audit,
// the neighbour blend of a numeric scan, which mixes two such scores) only
// lowers a positive gain or takes a mix of such gains, and the minimum
// child weight only removes cuts.
bool bounds_hold(const LookaheadContext& ctx) {
    return ctx.leaf_gain == nullptr && ctx.lambda >= 0.0 && std::isfinite(ctx.lambda) && std::isfinite(ctx.gamma);
}

}  // namespace

double lookahead_children_gain_bound(const LookaheadContext& ctx, const SplitCandidate& c, double q_left,
                                     double q_right) {
    if (!bounds_hold(ctx)) return kNone;
    // Cauchy-Schwarz: a side S of any split of a child has
    // GS^2 <= (sum over S of g^2 / h) * HS, so with lambda >= 0 its term
    // GS^2 / (HS + lambda) is at most S's share of the child's q, and the
    // child's Newton gain at most (q - T(G)^2 / (H + lambda)) / 2 - gamma.
    const double GL = c.left_grad_sum, HL = c.left_hess_sum;
    const double G[2] = {GL, ctx.grad_sum - GL}, H[2] = {HL, ctx.hess_sum - HL}, q[2] = {q_left, q_right};
    double bound = 0.0;
    for (int s = 0; s < 2; ++s) {
        const double t = threshold_grad(G[s], ctx.l1_reg);
        const double parent = t * t / (H[s] + ctx.lambda);
        // The margin covers the rounding of the sums and of the scan.
        const double b = 0.5 * (q[s] * (1.0 + 1e-6) + 1e-6 - (std::isfinite(parent) ? parent : 0.0)) - ctx.gamma;
        if (!std::isfinite(b)) return kNone;
        bound = std::max(bound, b);
    }
    return bound;
}

void lookahead_node_margins(LookaheadNodeSums& node, uint64_t n, uint64_t max_bins, double abs_grad,
                            double abs_hess) {
    // The child's own per-bin sum of bin b adds its rows in list order, as
    // do the node's and the sibling's: each lies within (n - 1) u A_b of
    // the exact sum (u = 2^-53, A_b the node's absolute sum in the bin),
    // and the difference rounds once more. A sum of m such values, taken in
    // any order by the scan or here, adds m u A. All together under
    // (3n + 2m + 1) u A (1 + 1e-3); twice that, and more, is taken.
    const double f = 8.0 * (static_cast<double>(n) + static_cast<double>(max_bins) + 16.0) * 0x1p-53;
    node.error_grad = f * abs_grad;
    node.error_hess = f * abs_hess;
}

double sibling_child_gain_bound(const LookaheadContext& ctx, const LookaheadNodeSums& node,
                                const RowSums& sibling, double G, double H, std::size_t first, std::size_t count) {
    if (!bounds_hold(ctx) || !std::isfinite(node.error_grad) || !std::isfinite(node.error_hess)) return kNone;
    const double lambda = ctx.lambda, eg = node.error_grad, eh = node.error_hess;
    const double l1 = ctx.l1_reg > 0.0 ? ctx.l1_reg : 0.0;
    const double tp = threshold_grad(G, ctx.l1_reg);
    if (!(H + lambda > 0.0)) return kNone;
    // The parent term lowered and each side's term raised by far more than
    // the scan's own rounding of them.
    const double parent = tp * tp / (H + lambda) * (1.0 - 1e-12);
    // The largest T(x)^2 / (y + lam) for x within eg of a and y within eh
    // of b: the largest |x| over the smallest denominator.
    const auto side = [&](double a, double b, double lam, double shrink) {
        const double d = b - eh + lam;
        if (!(d > 0.0)) return kNone;
        const double t = std::max(std::fabs(a) + eg - shrink, 0.0);
        return t * t / d * (1.0 + 1e-12);
    };
    const uint64_t s = node.sums.max_bins;
    double best = 0.0;
    const std::size_t end = first + std::min(count, ctx.candidates.size() - std::min(first, ctx.candidates.size()));
    for (std::size_t c = first; c < end; ++c) {
        const uint64_t f = ctx.candidates[c];
        const uint64_t m = feature_slot_count(*ctx.data, f);
        const GradHessSum* all = node.sums.slots.data() + c * s;
        const GradHessSum* sib = sibling.slots.data() + (c - first) * sibling.max_bins;
        const double mg = node.sums.missing[c].g - sibling.missing[c - first].g;
        const double mh = node.sums.missing[c].h - sibling.missing[c - first].h;
        double gain = -kNone;
        if (ctx.data->is_categorical[f]) {
            // Any two groups of categories: by Cauchy-Schwarz over a
            // group's bins, T(GS)^2 / (HS + lambda) <= GS^2 / HS <= the
            // sum over its bins of Gb^2 / Hb, and a bin's term is at most
            // its rows' sum of g^2 / h, which the node's bin holds.
            const double* q = node.q_bins.data() + c * s;
            const auto term = [&](double g, double h, double qb) {
                return std::min(side(g, h, 0.0, 0.0), qb * (1.0 + 1e-6) + 1e-300);
            };
            double total = term(mg, mh, node.q_missing[c]);
            for (uint64_t b = 0; b < m; ++b) total += term(all[b].g - sib[b].g, all[b].h - sib[b].h, q[b]);
            gain = 0.5 * (total - parent) - ctx.gamma;
        } else {
            // A numeric split sends the bins up to a cut and the missing
            // rows to one side: every cut, missing rows on either side
            // (one side will do where the node has none).
            const int sides = node.sums.missing[c].h == 0.0 && node.sums.missing[c].g == 0.0 ? 1 : 2;
            for (int missing_left = 0; missing_left < sides; ++missing_left) {
                double a = missing_left ? mg : 0.0, b = missing_left ? mh : 0.0;
                for (uint64_t k = 0; k < m; ++k) {
                    a += all[k].g - sib[k].g;
                    b += all[k].h - sib[k].h;
                    gain = std::max(gain, 0.5 * (side(a, b, lambda, l1) + side(G - a, H - b, lambda, l1) - parent) -
                                              ctx.gamma);
                }
            }
        }
        if (std::isnan(gain)) return kNone;
        best = std::max(best, gain);
    }
    return best + best * 1e-9;
}

}  // namespace korvane
