#include "grow/lookahead_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/parallel.hpp"
#include "split/best_split.hpp"

namespace korvane {

namespace {

bool positive_finite(double g) { return std::isfinite(g) && g > 0.0; }

// The best split gain of one child (0 or more) from its per-bin sums.
double child_best_gain(const LookaheadContext& ctx, std::span<const uint32_t> rows, double G,
                       double H, uint64_t seed, LookaheadTaskScratch& t) {
    if (rows.size() < 2) return 0.0;
    accumulate_row_sums(*ctx.data, ctx.grad, ctx.hess, rows, ctx.candidates, t.sums);
    const SplitCandidate c = best_split_from_row_sums(
        t.sums, ctx.candidates, *ctx.data, ctx.grad, ctx.hess, rows, G, H, ctx.lambda, ctx.l1_reg,
        ctx.gamma, ctx.min_child_weight, 0.0, ctx.cat_smooth, seed, ctx.monotone, ctx.gain_penalty,
        false, t.scratch_grad, t.scratch_hess);
    return std::isfinite(c.gain) ? std::max(c.gain, 0.0) : 0.0;
}

void shape_scratch(const LookaheadContext& ctx, LookaheadTaskScratch& t) {
    shape_row_sums(t.sums, ctx.candidates.size(), ctx.max_bins);
    t.scratch_grad.resize(ctx.max_bins);
    t.scratch_hess.resize(ctx.max_bins);
}

// Candidate f's one-feature split on the node and its score.
LookaheadOutcome evaluate_feature(const LookaheadContext& ctx, uint64_t f, LookaheadTaskScratch& t) {
    shape_scratch(ctx, t);
    const uint64_t one[1] = {f};
    LookaheadOutcome out;
    out.split = best_split_from_rows(*ctx.data, ctx.grad, ctx.hess, ctx.rows, ctx.grad_sum,
                                     ctx.hess_sum, ctx.lambda, ctx.l1_reg, ctx.gamma,
                                     ctx.min_child_weight, ctx.random_strength, ctx.cat_smooth, one,
                                     t.scratch_grad, t.scratch_hess, 17 * f + ctx.lookahead_seed + 7,
                                     ctx.monotone, ctx.gain_penalty, ctx.interval);
    out.score = positive_finite(out.split.gain)
                    ? lookahead_score(ctx, out.split, lookahead_children_gain_fast(ctx, out.split, t))
                    : -std::numeric_limits<double>::infinity();
    return out;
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

double lookahead_children_gain_fast(const LookaheadContext& ctx, const SplitCandidate& c,
                                    LookaheadTaskScratch& t) {
    shape_scratch(ctx, t);
    const std::optional<LookaheadChildren> kids = lookahead_children(ctx, c, t.rows);
    if (!kids) return 0.0;
    if (ctx.leaf_gain != nullptr) return lookahead_lookup_children_gain(ctx, *kids);
    return std::max(child_best_gain(ctx, kids->left, kids->GL, kids->HL, ctx.lookahead_seed + 101, t),
                    child_best_gain(ctx, kids->right, kids->GR, kids->HR, ctx.lookahead_seed + 202, t));
}

void lookahead_reselect(const LookaheadContext& ctx, SplitCandidate& winner,
                                 LookaheadWorkspace& ws) {
    const std::span<const uint64_t> cand = ctx.candidates;
    const uint64_t first_feature = winner.feature;
    // Task 0 scores the winner; task 1 + i candidate i, unless it is the
    // winner's feature, which the walk skips while the winner stands.
    std::vector<LookaheadOutcome>& out = ws.outcomes();
    out.resize(cand.size() + 1);
    const auto run = [&](std::size_t task, LookaheadTaskScratch& t) {
        if (task == 0) {
            out[0].split = winner;
            out[0].score = lookahead_score(ctx, winner, lookahead_children_gain_fast(ctx, winner, t));
        } else if (cand[task - 1] != first_feature) {
            out[task] = evaluate_feature(ctx, cand[task - 1], t);
        }
    };
    const uint64_t tasks = cand.size() + 1;
    const uint64_t work = tasks * static_cast<uint64_t>(ctx.rows.size()) * std::max<uint64_t>(cand.size(), 1);
    const std::size_t threads = static_cast<std::size_t>(
        std::min<uint64_t>(tasks, std::max<uint64_t>(work / LOOKAHEAD_WORK_PER_THREAD, 1)));
    platform::parallel_for_capped(0, tasks, 1, threads, [&](std::size_t lo, std::size_t hi) {
        LookaheadTaskScratch& t = ws.acquire();
        try {
            for (std::size_t i = lo; i < hi; ++i) run(i, t);
        } catch (...) {
            ws.release(t);
            throw;
        }
        ws.release(t);
    });
    // The serial walk: a candidate replaces the winner only when strictly
    // better, and the current winner's feature is skipped.
    double best = out[0].score;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cand.size(); ++i) {
        const uint64_t f = cand[i];
        if (f == (at == 0 ? first_feature : out[at].split.feature)) continue;
        if (f == first_feature) {
            // The first winner's feature after the winner has changed: not
            // evaluated by the tasks.
            LookaheadTaskScratch& t = ws.acquire();
            out[i + 1] = evaluate_feature(ctx, f, t);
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
