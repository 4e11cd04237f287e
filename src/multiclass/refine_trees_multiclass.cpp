/*
 * Adds each tree's scaled output into row-major class margins once, then visits the trees in
 * order, pass after pass, keeping that sum current as they change. For one tree the order is
 * fixed: gradients are taken with the tree still in the margins, its share is carried out of the
 * gradients and subtracted from the scores, its leaves are refit, and its new output is added
 * back. The steps share one set of score, gradient and leaf id buffers, so each tree is refit
 * against the trees already refit before it.
 */
#include "multiclass/refine_trees_multiclass.hpp"

#include <algorithm>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "leaves/leaf_linear_terms.hpp"
#include "leaves/leaf_refit_rows.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_margins.hpp"
#include "multiclass/refit_toward.hpp"
#include "platform/parallel.hpp"
#include "tree/leaf_id_cache.hpp"
#include "tree/monotone_order.hpp"

namespace korvane {

namespace {

constexpr std::size_t kSerialBelow = 4096;
constexpr std::size_t kChunkRows = 256;

// column c += scale * output at every row.
void add_tree_at_leaves(const DecisionTree& t, const BinnedData& b, std::span<const uint32_t> leaf_of,
                        std::span<double> scores, uint64_t k, uint64_t c, double scale) {
    // Row r writes just its own cell r * k + c, so chunks can run in any order without locks. With
    // k = 3 and c = 1, row 2 writes entry 7.
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) scores[r * k + c] += scale * refine_output(t, b, leaf_of[r], r);
    };
    if (leaf_of.size() < kSerialBelow)
        rows(0, leaf_of.size());
    else
        platform::parallel_for(0, leaf_of.size(), kChunkRows, rows);
}

// The tree's share of its class margin, s x output, at every row.
void tree_shares(const DecisionTree& t, const BinnedData& b, std::span<const uint32_t> leaf_of, double s,
                 std::span<double> share) {
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) share[r] = s * refine_output(t, b, leaf_of[r], r);
    };
    if (leaf_of.size() < kSerialBelow)
        rows(0, leaf_of.size());
    else
        platform::parallel_for(0, leaf_of.size(), kChunkRows, rows);
}

// column c += sign x share at every row.
void add_shares(std::span<const double> share, std::span<double> scores, uint64_t k, uint64_t c, double sign) {
    for (std::size_t r = 0; r < share.size(); ++r) scores[r * k + c] += sign * share[r];
}

// Holds views, not copies: the bins and gradient buffers must outlive it and keep their storage.
struct TreeRefit {
    const BinnedData& binned;
    std::span<const double> grad, hess;
    LeafRidgeSettings ridge;
    double alpha;
    double scale;  // s: the tree enters the class margins as s x its output
    bool linear;
};

// Refits every leaf of t from its rows and writes the damped result back.
void refit_tree(DecisionTree& t, const TreeRefit& ctx, std::span<const uint64_t> start,
                std::span<const uint32_t> order, const std::vector<uint64_t>* bits) {
    const uint64_t n_nodes = t.split_features.size();
    std::vector<uint32_t> refit_rows;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (t.split_features[v] != LEAF_FEATURE) continue;
        // start holds one offset more than there are nodes, and order lists the rows grouped by
        // leaf, so leaf v owns order[start[v]] up to order[start[v + 1]].
        const std::span<const uint32_t> rows = order.subspan(start[v], start[v + 1] - start[v]);
        refit_rows.clear();
        for (uint32_t r : rows)
            if (!in_tree_sample(bits, r)) refit_rows.push_back(r);
        const std::vector<uint32_t> features = ctx.linear ? leaf_slot_features(t, ctx.binned, v) : std::vector<uint32_t>{};
        const LeafRidgeFit fit =
            fit_leaf_ridge(ctx.binned, refit_rows, rows.size(), ctx.grad, ctx.hess, features, ctx.ridge);
        // Without refit rows the fitted value is taken as it is, with no part of the old one.
        // Otherwise, with old 2, fit 0.5 and scale 0.1 the target is 0.5 + 0.9 * 2 = 2.3, and
        // alpha 0.5 then moves the leaf to 2.15.
        const double value = refit_rows.empty() ? fit.value : refit_toward(t.values[v], fit.value, ctx.scale);
        t.values[v] = t.values[v] + ctx.alpha * (value - t.values[v]);
        if (!ctx.linear) continue;
        const uint64_t k = t.ramp_k;
        // Slots that receive no slope stay at 0, so their old slopes shrink toward 0 rather than
        // being kept.
        std::vector<double> candidate(k, 0.0);
        slopes_to_slots(t, v, features, fit.slopes, candidate);
        // Here s is the slot index; the scale of the tree is ctx.scale.
        for (uint64_t s = 0; s < k; ++s) {
            const uint64_t i = v * k + s;
            if (i >= t.ramp_slopes.size()) continue;
            const double slope = fit.slopes.empty() ? candidate[s] : refit_toward(t.ramp_slopes[i], candidate[s], ctx.scale);
            t.ramp_slopes[i] = t.ramp_slopes[i] + ctx.alpha * (slope - t.ramp_slopes[i]);
        }
    }
}

}  // namespace

void refine_trees_multiclass(KorvaneModel& m, const BinnedData& binned, std::span<const double> labels,
                             uint64_t n_rows, uint64_t k, uint64_t passes,
                             std::optional<std::span<const double>> init_score) {
    // k must be nonzero from here on, because class_of_tree takes a remainder by it.
    if (m.trees.empty() || k == 0 || passes == 0) return;
    // Linear terms: every tree's slots name the numeric features.
    const std::vector<uint32_t> numeric = numeric_features(binned);
    const bool linear = m.leaf_linear && !numeric.empty();
    if (linear)
        for (DecisionTree& t : m.trees) install_linear_terms(t, numeric);

    const double s = m.learning_rate * m.multiclass_tree_lr_scale;
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    // Trees come in runs of per_class for each class in turn: with per_class 2 and k 3, trees 0
    // and 1 belong to class 0, trees 4 and 5 to class 2, and tree 6 to class 0 again.
    auto class_of_tree = [&](std::size_t i) { return (i / per_class) % k; };
    // The trees were grown on top of the caller's margins: refit without
    // them, they would absorb those margins and the prediction count them twice.
    std::vector<double> scores = starting_margins(n_rows, k, init_score, m.class_base_scores);
    std::vector<double> probs(scores.size()), grad(n_rows), hess(n_rows), share(n_rows);
    std::vector<uint32_t> leaf_of(n_rows), order;
    std::vector<uint64_t> start;
    const LeafIdCache cache(m.trees, binned);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        cache.leaves_of(m.trees, i, binned, leaf_of);
        add_tree_at_leaves(m.trees[i], binned, leaf_of, scores, k, class_of_tree(i), s);
    }

    const ClassTargets plain{k, 0.0, {}};  // no smoothing, no class weights
    // Built once for all trees: its spans see whatever the loop below last wrote to grad and hess.
    const TreeRefit ctx{binned, grad, hess, LeafRidgeSettings{m.lambda_reg, m.l1_reg, m.ramp_lambda},
                        m.refine_alpha, s, linear};
    for (uint64_t pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < m.trees.size(); ++i) {
            DecisionTree& t = m.trees[i];
            const uint64_t c = class_of_tree(i);
            cache.leaves_of(m.trees, i, binned, leaf_of);
            // Taken anew for every tree, since the tree before it has just changed the scores.
            softmax_rows(scores, probs, n_rows, k);
            class_gradients(plain, probs, labels, c, grad, hess);
            tree_shares(t, binned, leaf_of, s, share);
            // The share already contains s, hence the factor 1.0. A row with g 0.2, h 0.25 and
            // share 0.4 gets 0.2 - 0.25 * 0.4 = 0.1.
            carry_back(grad, hess, share, 1.0);
            // The share was computed before the refit, so this takes out the old output, which
            // could no longer be read from the tree afterwards.
            add_shares(share, scores, k, c, -1.0);
            rows_by_leaf(leaf_of, t.split_features.size(), start, order);
            const std::vector<uint64_t>* bits = i < m.tree_in_sample.size() ? &m.tree_in_sample[i] : nullptr;
            refit_tree(t, ctx, start, order, bits);
            // Must come before the output is added back, so that the scores hold the leaf values
            // the tree ends up with.
            keep_monotone_order(t, m.monotone_constraints, binned.is_categorical);
            add_tree_at_leaves(t, binned, leaf_of, scores, k, c, s);
        }
    }
}

}  // namespace korvane
