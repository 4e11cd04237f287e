#include "grow/lookahead_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

bool positive_finite(double g) { return std::isfinite(g) && g > 0.0; }

// The gain of a child's best split over `features` (negative infinity when
// none), from the child's per-bin sums; the search of the row path.
double child_block_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G, double H,
                        uint64_t seed, std::span<const uint64_t> features, LookaheadTaskScratch& t) {
    accumulate_row_sums(*ctx.data, ctx.grad, ctx.hess, rows, features, t.sums);
    return best_split_from_row_sums(t.sums, features, *ctx.data, ctx.grad, ctx.hess, rows, G, H, ctx.lambda,
                                    ctx.l1_reg, ctx.gamma, ctx.min_child_weight, 0.0, ctx.cat_smooth, seed,
                                    ctx.monotone, ctx.gain_penalty, false, t.scratch_grad, t.scratch_hess)
        .gain;
}

// A child's part of the children gain from its best gain: 0 or more.
double child_part(double best_gain) { return std::isfinite(best_gain) ? std::max(best_gain, 0.0) : 0.0; }

uint64_t child_seed(const LookaheadContext& ctx, int side) { return ctx.lookahead_seed + (side == 0 ? 101 : 202); }

// The best split gain of one child (0 or more) from its per-bin sums.
double child_best_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                       double H, uint64_t seed, LookaheadTaskScratch& t) {
    if (rows.size() < 2) return 0.0;
    return child_part(child_block_gain(ctx, rows, G, H, seed, ctx.candidates, t));
}

void shape_scratch(const LookaheadContext& ctx, LookaheadTaskScratch& t) {
    shape_row_sums(t.sums, ctx.candidates.size(), ctx.max_bins);
    t.scratch_grad.resize(ctx.max_bins);
    t.scratch_hess.resize(ctx.max_bins);
}

// One child's part of the children gain of `c`: its best split gain, or
// with leaf models its lookup's gain; 0 when `c` cannot split the node.
double one_child_gain(const LookaheadContext& ctx, const SplitCandidate& c, int side,
                      LookaheadTaskScratch& t) {
    shape_scratch(ctx, t);
    const std::optional<LookaheadChildren> kids = lookahead_children(ctx, c, t.rows);
    if (!kids) return 0.0;
    const std::span<const uint32_t> rows = side == 0 ? kids->left : kids->right;
    const double G = side == 0 ? kids->GL : kids->GR, H = side == 0 ? kids->HL : kids->HR;
    if (ctx.leaf_gain != nullptr) return lookahead_lookup_contribution(ctx, rows, G, H);
    return child_best_gain(ctx, rows, G, H, child_seed(ctx, side), t);
}

// The children gain from the two parts: the larger best split, or with
// leaf models both lookups (left plus right).
double children_gain(const LookaheadContext& ctx, const double (&part)[2]) {
    return ctx.leaf_gain != nullptr ? part[0] + part[1] : std::max(part[0], part[1]);
}

// Candidate f's one-feature split on the node.
SplitCandidate one_feature_split(const LookaheadContext& ctx, uint64_t f, LookaheadTaskScratch& t) {
    shape_scratch(ctx, t);
    const uint64_t one[1] = {f};
    return best_split_from_rows(*ctx.data, ctx.grad, ctx.hess, ctx.rows, ctx.grad_sum, ctx.hess_sum,
                                ctx.lambda, ctx.l1_reg, ctx.gamma, ctx.min_child_weight,
                                ctx.random_strength, ctx.cat_smooth, one, t.scratch_grad,
                                t.scratch_hess, 17 * f + ctx.lookahead_seed + 7, ctx.monotone,
                                ctx.gain_penalty, ctx.interval);
}

// The sums of g^2 / h on each side of a one-feature split, from the
// feature's per-bin sums.
std::pair<double, double> side_q(const SplitCandidate& c, std::span<const double> q_bins, double q_missing) {
    double q[2] = {0.0, 0.0};
    for (std::size_t b = 0; b < q_bins.size(); ++b) {
        const bool left = c.is_cat_split ? b / 64 < c.cat_left_mask.size() && ((c.cat_left_mask[b / 64] >> (b % 64)) & 1u)
                                         : b <= c.bin;
        q[left ? 0 : 1] += q_bins[b];
    }
    q[c.missing_goes_left ? 0 : 1] += q_missing;
    return {q[0], q[1]};
}

// The one-feature splits of candidates [lo, hi) with the bounds of their
// lookahead scores (+infinity without `listed`), `skip` excepted: the row
// path's splits, their per-bin sums taken with those of g^2 / h in one
// pass over the node's rows.
template <class Skip>
void candidate_block(const LookaheadContext& ctx, std::size_t lo, std::size_t hi, std::span<const ListedRow> listed,
                     Skip&& skip, LookaheadTaskScratch& t, std::span<LookaheadOutcome> out) {
    const std::span<const uint64_t> feats = ctx.candidates.subspan(lo, hi - lo);
    for (std::size_t c = 0; c < feats.size(); ++c) out[c].bound = std::numeric_limits<double>::infinity();
    if (listed.empty()) {
        for (std::size_t c = 0; c < feats.size(); ++c)
            if (!skip(lo + c)) out[c].split = one_feature_split(ctx, feats[c], t);
        return;
    }
    shape_scratch(ctx, t);
    const uint64_t s = ctx.max_bins;
    shape_row_sums(t.block, feats.size(), s);
    t.q_bins.resize(feats.size() * s);
    t.q_missing.resize(feats.size());
    accumulate_listed_row_sums(*ctx.data, ctx.rows, feats, listed, t.block, t.q_bins, t.q_missing);
    for (std::size_t c = 0; c < feats.size(); ++c) {
        if (skip(lo + c)) continue;
        const uint64_t f = feats[c];
        LookaheadOutcome& o = out[c];
        o.split = best_split_from_row_sums_column(t.block, c, f, *ctx.data, ctx.grad, ctx.hess, ctx.rows, ctx.grad_sum,
                                                  ctx.hess_sum, ctx.lambda, ctx.l1_reg, ctx.gamma,
                                                  ctx.min_child_weight, ctx.random_strength, ctx.cat_smooth,
                                                  17 * f + ctx.lookahead_seed + 7, ctx.monotone, ctx.gain_penalty,
                                                  ctx.interval, t.scratch_grad, t.scratch_hess);
        if (!positive_finite(o.split.gain) || o.split.is_oblique_split || o.split.is_cat_pair_split) continue;
        const uint64_t m = feature_slot_count(*ctx.data, f);
        const auto [ql, qr] = side_q(o.split, std::span<const double>(t.q_bins).subspan(c * s, m), t.q_missing[c]);
        o.bound = lookahead_score(ctx, o.split, lookahead_children_gain_bound(ctx, o.split, ql, qr));
    }
}

// The node's rows' gradients, hessians and g^2 / h in list order, or
// nothing when a hessian is not positive (the bound then does not hold).
void fill_node_rows(const LookaheadContext& ctx, std::vector<ListedRow>& listed) {
    listed.resize(ctx.rows.size());
    bool sound = ctx.leaf_gain == nullptr;
    for (std::size_t i = 0; i < ctx.rows.size() && sound; ++i) {
        const uint32_t r = ctx.rows[i];
        const double g = ctx.grad[r], h = ctx.hess[r];
        sound = h > 0.0;
        listed[i] = ListedRow{g, h, g * g / h};
    }
    if (!sound) listed.clear();
}

// Runs task(i, scratch) for i in [0, n) on threads sized by `work_per_task`
// row-feature visits, each chunk with a scratch of the workspace.
template <class Task>
void run_tasks(LookaheadWorkspace& ws, std::size_t n, uint64_t work_per_task, Task&& task) {
    const uint64_t work = static_cast<uint64_t>(n) * work_per_task;
    const std::size_t threads = static_cast<std::size_t>(
        std::min<uint64_t>(n, std::max<uint64_t>(work / LOOKAHEAD_WORK_PER_THREAD, 1)));
    platform::parallel_for_capped(0, n, 1, threads, [&](std::size_t lo, std::size_t hi) {
        LookaheadTaskScratch& t = ws.acquire();
        try {
            for (std::size_t i = lo; i < hi; ++i) task(i, t);
        } catch (...) {
            ws.release(t);
            throw;
        }
        ws.release(t);
    });
}

}  // namespace

LookaheadTaskScratch& LookaheadWorkspace::acquire() {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty()) {
        all_.push_back(std::make_unique<LookaheadTaskScratch>());
        return *all_.back();
    }
    LookaheadTaskScratch* s = free_.back();
    free_.pop_back();
    return *s;
}

void LookaheadWorkspace::release(LookaheadTaskScratch& s) {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(&s);
}

double lookahead_children_gain_bound(const LookaheadContext& ctx, const SplitCandidate& c, double q_left,
                                     double q_right) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    if (ctx.leaf_gain != nullptr || !(ctx.lambda >= 0.0) || !std::isfinite(ctx.lambda) ||
        !std::isfinite(ctx.gamma))
        return kNone;
    // Cauchy-Schwarz: a side S of any split of a child has
    // GS^2 <= (sum over S of g^2 / h) * HS, so with lambda >= 0 its term
    // GS^2 / (HS + lambda) is at most S's share of the child's q, and the
    // child's Newton gain at most (q - T(G)^2 / (H + lambda)) / 2 - gamma.
    // Every later rule of the score (penalties, shrinks, smoothing, the
    // held-out audit) only lowers a positive gain.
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

double lookahead_children_gain_fast(const LookaheadContext& ctx, const SplitCandidate& c,
                                    LookaheadTaskScratch& t) {
    const double part[2] = {one_child_gain(ctx, c, 0, t), one_child_gain(ctx, c, 1, t)};
    return children_gain(ctx, part);
}

void lookahead_reselect(const LookaheadContext& ctx, SplitCandidate& winner, LookaheadWorkspace& ws) {
    const std::span<const uint64_t> cand = ctx.candidates;
    const uint64_t first_feature = winner.feature;
    const uint64_t n = ctx.rows.size(), child_work = n * std::max<uint64_t>(cand.size(), 1) / 2;
    // out[0] is the winner, out[1 + i] candidate i. The winner's feature
    // is skipped by the walk while the winner stands; it is scored only
    // when the walk meets it after a change.
    std::vector<LookaheadOutcome>& out = ws.outcomes();
    out.resize(cand.size() + 1);
    out[0].split = winner;
    const auto skipped = [&](std::size_t i) { return cand[i] == first_feature; };
    std::vector<ListedRow>& listed = ws.node_rows();
    fill_node_rows(ctx, listed);
    // First the winner's children, partitioned here and searched in blocks
    // of columns (with leaf models, a lookup each), beside every
    // candidate's one-feature split with its bound.
    const std::optional<LookaheadChildren> kids = lookahead_children(ctx, winner, ws.winner_rows());
    const bool lookups = ctx.leaf_gain != nullptr;
    const std::size_t blocks = lookups ? 1 : (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    const std::size_t winner_tasks = kids ? 2 * blocks : 0;
    const std::size_t candidate_tasks = (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    std::vector<double>& block_gain = ws.winner_gains();
    block_gain.assign(winner_tasks, -std::numeric_limits<double>::infinity());
    run_tasks(ws, winner_tasks + candidate_tasks, child_work, [&](std::size_t task, LookaheadTaskScratch& t) {
        if (task < winner_tasks) {
            const int side = static_cast<int>(task / blocks);
            const std::span<const uint32_t> rows = side == 0 ? kids->left : kids->right;
            const double G = side == 0 ? kids->GL : kids->GR, H = side == 0 ? kids->HL : kids->HR;
            shape_scratch(ctx, t);
            if (lookups) {
                block_gain[task] = lookahead_lookup_contribution(ctx, rows, G, H);
            } else if (rows.size() >= 2) {
                const std::size_t lo = (task % blocks) * LOOKAHEAD_BLOCK_COLUMNS;
                const std::span<const uint64_t> features =
                    cand.subspan(lo, std::min(LOOKAHEAD_BLOCK_COLUMNS, cand.size() - lo));
                block_gain[task] = child_block_gain(ctx, rows, G, H, child_seed(ctx, side), features, t);
            }
            return;
        }
        const std::size_t lo = (task - winner_tasks) * LOOKAHEAD_BLOCK_COLUMNS;
        const std::size_t hi = std::min(lo + LOOKAHEAD_BLOCK_COLUMNS, cand.size());
        candidate_block(ctx, lo, hi, listed, skipped, t, std::span<LookaheadOutcome>(out).subspan(lo + 1, hi - lo));
    });
    // A child's best split is the best of its blocks' best splits.
    for (int side = 0; side < 2; ++side) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < blocks && kids; ++j) best = std::max(best, block_gain[side * blocks + j]);
        out[0].child_gain[side] = lookups ? best : child_part(best);
    }
    if (!kids) out[0].child_gain[0] = out[0].child_gain[1] = 0.0;
    const double first_score = ws.first_score() = lookahead_score(ctx, winner, children_gain(ctx, out[0].child_gain));
    // Then the children of the candidates that might beat the winner: a
    // candidate whose bound is at most the winner's score never replaces
    // it, nor any later winner (the best only rises along the walk).
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < cand.size(); ++i) {
        LookaheadOutcome& o = out[i + 1];
        o.score = -std::numeric_limits<double>::infinity();
        if (!skipped(i) && positive_finite(o.split.gain) && !(o.bound <= first_score)) open.push_back(i);
    }
    run_tasks(ws, 2 * open.size(), child_work, [&](std::size_t task, LookaheadTaskScratch& t) {
        LookaheadOutcome& o = out[open[task / 2] + 1];
        o.child_gain[task % 2] = one_child_gain(ctx, o.split, static_cast<int>(task % 2), t);
    });
    for (std::size_t i : open) out[i + 1].score = lookahead_score(ctx, out[i + 1].split, children_gain(ctx, out[i + 1].child_gain));
    // The walk of the serial steps: a candidate replaces the winner only
    // when strictly better, and the current winner's feature is skipped.
    double best = first_score;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cand.size(); ++i) {
        const uint64_t f = cand[i];
        if (f == (at == 0 ? first_feature : out[at].split.feature)) continue;
        if (skipped(i)) {
            LookaheadTaskScratch& t = ws.acquire();
            LookaheadOutcome& o = out[i + 1];
            o.split = one_feature_split(ctx, f, t);
            o.score = positive_finite(o.split.gain)
                          ? lookahead_score(ctx, o.split, lookahead_children_gain_fast(ctx, o.split, t))
                          : -std::numeric_limits<double>::infinity();
            ws.release(t);
        }
        if (out[i + 1].score > best) {
            best = out[i + 1].score;
            at = i + 1;
        }
    }
    if (at != 0) winner = std::move(out[at].split);
}

}  // namespace korvane
