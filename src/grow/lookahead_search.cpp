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
#include "split/row_sums.hpp"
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
                     Skip&& skip, LookaheadTaskScratch& t, LookaheadNodeSums& node, std::span<LookaheadOutcome> out) {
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
    // The sums of g^2 / h go straight into the node's columns lo .. hi - 1.
    accumulate_listed_row_sums(*ctx.data, ctx.rows, feats, listed, t.block,
                               std::span(node.q_bins).subspan(lo * s, feats.size() * s),
                               std::span(node.q_missing).subspan(lo, feats.size()));
    // The node's sums stay for the sibling bounds, columns lo .. hi - 1.
    std::copy_n(t.block.slots.begin(), feats.size() * s, node.sums.slots.begin() + lo * s);
    std::copy_n(t.block.missing.begin(), feats.size(), node.sums.missing.begin() + lo);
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
        const auto [ql, qr] = side_q(o.split, std::span<const double>(node.q_bins).subspan((lo + c) * s, m),
                                        node.q_missing[lo + c]);
        o.bound = lookahead_score(ctx, o.split, lookahead_children_gain_bound(ctx, o.split, ql, qr));
    }
}

// The node's rows' gradients, hessians and g^2 / h in list order, or
// nothing when a hessian is not positive (the bounds then do not hold);
// with the node sums shaped and their margins set.
void fill_node_rows(const LookaheadContext& ctx, std::vector<ListedRow>& listed, LookaheadNodeSums& node) {
    listed.resize(ctx.rows.size());
    bool sound = ctx.leaf_gain == nullptr;
    double abs_grad = 0.0, abs_hess = 0.0;
    for (std::size_t i = 0; i < ctx.rows.size() && sound; ++i) {
        const uint32_t r = ctx.rows[i];
        const double g = ctx.grad[r], h = ctx.hess[r];
        sound = h > 0.0;
        listed[i] = ListedRow{g, h, g * g / h};
        abs_grad += std::fabs(g);
        abs_hess += h;
    }
    if (!sound) {
        listed.clear();
        return;
    }
    const uint64_t k = ctx.candidates.size(), s = ctx.max_bins;
    shape_row_sums(node.sums, k, s);
    node.q_bins.resize(k * s);
    node.q_missing.resize(k);
    lookahead_node_margins(node, ctx.rows.size(), s, abs_grad, abs_hess);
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

// Each open candidate's smaller child searched, and from its per-bin sums
// and the node's a bound on the larger child's gain: the candidate's
// sibling bound. First each candidate's rows are partitioned, then its
// smaller child is searched and its larger child bounded in blocks of
// columns (children differ much in size, so a task per child would leave
// threads idle). A candidate whose split leaves the children gain 0 is
// scored at once.
void bound_open_candidates(const LookaheadContext& ctx, const std::vector<std::size_t>& open, uint64_t work,
                           LookaheadWorkspace& ws) {
    std::vector<LookaheadOutcome>& out = ws.outcomes();
    ws.reserve_open(open.size());
    run_tasks(ws, open.size(), work / 8, [&](std::size_t p, LookaheadTaskScratch&) {
        LookaheadOutcome& o = out[open[p] + 1];
        const std::optional<LookaheadChildren> kids = lookahead_children(ctx, o.split, ws.open_rows(p));
        o.children = kids.has_value();
        o.child_gain[0] = o.child_gain[1] = 0.0;
        if (!kids) {
            o.score = o.sibling_bound = lookahead_score(ctx, o.split, 0.0);
            return;
        }
        o.cut = kids->left.size();
        o.child_G[0] = kids->GL;
        o.child_G[1] = kids->GR;
        o.child_H[0] = kids->HL;
        o.child_H[1] = kids->HR;
        o.small_side = kids->left.size() <= kids->right.size() ? 0 : 1;
    });
    const std::span<const uint64_t> cand = ctx.candidates;
    const std::size_t blocks = (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    std::vector<double>& block_gain = ws.block_gains();
    std::vector<double>& block_bound = ws.block_bounds();
    block_gain.assign(open.size() * blocks, -std::numeric_limits<double>::infinity());
    block_bound.assign(open.size() * blocks, 0.0);
    run_tasks(ws, open.size() * blocks, work / std::max<std::size_t>(blocks, 1),
              [&](std::size_t task, LookaheadTaskScratch& t) {
                  const std::size_t p = task / blocks, lo = (task % blocks) * LOOKAHEAD_BLOCK_COLUMNS;
                  const LookaheadOutcome& o = out[open[p] + 1];
                  if (!o.children) return;
                  const int small = o.small_side, large = 1 - small;
                  const std::span<const uint32_t> all = ws.open_rows(p);
                  const std::span<const uint32_t> rows = small == 0 ? all.first(o.cut) : all.subspan(o.cut);
                  const std::span<const uint64_t> features =
                      cand.subspan(lo, std::min(LOOKAHEAD_BLOCK_COLUMNS, cand.size() - lo));
                  shape_scratch(ctx, t);
                  if (rows.size() >= 2)
                      block_gain[task] = child_block_gain(ctx, rows, o.child_G[small], o.child_H[small],
                                                          child_seed(ctx, small), features, t);
                  else
                      accumulate_row_sums(*ctx.data, ctx.grad, ctx.hess, rows, features, t.sums);
                  block_bound[task] = sibling_child_gain_bound(ctx, ws.node_sums(), t.sums, o.child_G[large],
                                                               o.child_H[large], lo, features.size());
              });
    for (std::size_t p = 0; p < open.size(); ++p) {
        LookaheadOutcome& o = out[open[p] + 1];
        if (!o.children) continue;
        const int small = o.small_side;
        double g = -std::numeric_limits<double>::infinity(), part[2];
        part[1 - small] = 0.0;
        for (std::size_t b = 0; b < blocks; ++b) {
            g = std::max(g, block_gain[p * blocks + b]);
            part[1 - small] = std::max(part[1 - small], block_bound[p * blocks + b]);
        }
        o.child_gain[small] = part[small] = child_part(g);
        o.sibling_bound = lookahead_score(ctx, o.split, children_gain(ctx, part));
    }
}

// The open candidates' scores where they matter: their larger children
// are searched in rounds, best sibling bound first (ties by list order),
// until no bound left can beat the best score found. A candidate left
// unscored has a score below that best, which belongs to the winner or to
// a candidate the walk meets, so it can never become the winner.
void search_open_candidates(const LookaheadContext& ctx, const std::vector<std::size_t>& open, double first_score,
                            uint64_t work, LookaheadWorkspace& ws) {
    std::vector<LookaheadOutcome>& out = ws.outcomes();
    bound_open_candidates(ctx, open, work, ws);
    double best = first_score;
    std::vector<std::size_t> order;
    for (std::size_t p = 0; p < open.size(); ++p) {
        const LookaheadOutcome& o = out[open[p] + 1];
        if (o.children) order.push_back(p);
        else best = std::max(best, o.score);
    }
    const auto bound_of = [&](std::size_t p) { return out[open[p] + 1].sibling_bound; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return bound_of(a) > bound_of(b) || (!(bound_of(a) < bound_of(b)) && a < b);
    });
    const std::span<const uint64_t> cand = ctx.candidates;
    const std::size_t blocks = (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    const std::size_t per_round = std::max<std::size_t>(LOOKAHEAD_ROUND_TASKS / std::max<std::size_t>(blocks, 1), 1);
    std::vector<double>& block_gain = ws.block_gains();
    std::vector<std::size_t> round;
    for (std::size_t next = 0; next < order.size();) {
        round.clear();
        // A bound at most the winner's first score never wins (the walk's
        // best only rises from it); one below the best found never ties it.
        while (next < order.size() && round.size() < per_round && bound_of(order[next]) > first_score &&
               bound_of(order[next]) >= best)
            round.push_back(order[next++]);
        if (round.empty()) break;
        block_gain.assign(round.size() * blocks, -std::numeric_limits<double>::infinity());
        run_tasks(ws, round.size() * blocks, work / std::max<std::size_t>(blocks, 1),
                  [&](std::size_t task, LookaheadTaskScratch& t) {
                      const std::size_t p = round[task / blocks], lo = (task % blocks) * LOOKAHEAD_BLOCK_COLUMNS;
                      const LookaheadOutcome& o = out[open[p] + 1];
                      const int large = 1 - o.small_side;
                      const std::span<const uint32_t> all = ws.open_rows(p);
                      const std::span<const uint32_t> rows = large == 0 ? all.first(o.cut) : all.subspan(o.cut);
                      if (rows.size() < 2) return;
                      shape_scratch(ctx, t);
                      const std::span<const uint64_t> features =
                          cand.subspan(lo, std::min(LOOKAHEAD_BLOCK_COLUMNS, cand.size() - lo));
                      block_gain[task] = child_block_gain(ctx, rows, o.child_G[large], o.child_H[large],
                                                         child_seed(ctx, large), features, t);
                  });
        for (std::size_t k = 0; k < round.size(); ++k) {
            LookaheadOutcome& o = out[open[round[k]] + 1];
            double g = -std::numeric_limits<double>::infinity();
            for (std::size_t b = 0; b < blocks; ++b) g = std::max(g, block_gain[k * blocks + b]);
            o.child_gain[1 - o.small_side] = child_part(g);
            o.score = lookahead_score(ctx, o.split, children_gain(ctx, o.child_gain));
            best = std::max(best, o.score);
        }
    }
}

// The walk scores the first winner's own feature only when a candidate
// before it has beaten the first score. Where that rests on candidates the
// rounds left unscored (their bounds beat the first score, not the best),
// those are scored here in order until one beats it.
void settle_before_first_feature(const LookaheadContext& ctx, uint64_t first_feature, double first_score,
                                 LookaheadWorkspace& ws) {
    const std::span<const uint64_t> cand = ctx.candidates;
    const std::size_t k0 = static_cast<std::size_t>(std::find(cand.begin(), cand.end(), first_feature) - cand.begin());
    if (k0 == cand.size()) return;
    std::vector<LookaheadOutcome>& out = ws.outcomes();
    for (std::size_t i = 0; i < k0; ++i)
        if (out[i + 1].score > first_score) return;
    for (std::size_t i = 0; i < k0; ++i) {
        LookaheadOutcome& o = out[i + 1];
        if (!positive_finite(o.split.gain) || o.bound <= first_score || o.sibling_bound <= first_score ||
            std::isfinite(o.score))
            continue;
        LookaheadTaskScratch& t = ws.acquire();
        o.score = lookahead_score(ctx, o.split, lookahead_children_gain_fast(ctx, o.split, t));
        ws.release(t);
        if (o.score > first_score) return;
    }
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
    fill_node_rows(ctx, listed, ws.node_sums());
    // First the winner's children, partitioned here and searched in blocks
    // of columns (with leaf models, a lookup each), beside every
    // candidate's one-feature split with its bound.
    const std::optional<LookaheadChildren> kids = lookahead_children(ctx, winner, ws.winner_rows());
    const bool lookups = ctx.leaf_gain != nullptr;
    const std::size_t blocks = lookups ? 1 : (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    const std::size_t winner_tasks = kids ? 2 * blocks : 0;
    const std::size_t candidate_tasks = (cand.size() + LOOKAHEAD_BLOCK_COLUMNS - 1) / LOOKAHEAD_BLOCK_COLUMNS;
    std::vector<double>& block_gain = ws.block_gains();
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
        candidate_block(ctx, lo, hi, listed, skipped, t, ws.node_sums(),
                        std::span<LookaheadOutcome>(out).subspan(lo + 1, hi - lo));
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
    if (listed.empty() || lookups) {
        // No node sums to bound the larger child by: every open candidate's
        // children are searched.
        run_tasks(ws, 2 * open.size(), child_work, [&](std::size_t task, LookaheadTaskScratch& t) {
            LookaheadOutcome& o = out[open[task / 2] + 1];
            o.child_gain[task % 2] = one_child_gain(ctx, o.split, static_cast<int>(task % 2), t);
        });
        for (std::size_t i : open) out[i + 1].score = lookahead_score(ctx, out[i + 1].split, children_gain(ctx, out[i + 1].child_gain));
    } else {
        search_open_candidates(ctx, open, first_score, child_work, ws);
    }
    settle_before_first_feature(ctx, first_feature, first_score, ws);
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
