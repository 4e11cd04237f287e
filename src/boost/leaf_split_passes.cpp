#include "boost/leaf_split_passes.hpp"

#include <algorithm>
#include <vector>

#include "boost/refine_trees.hpp"
#include "boost/round_gradients.hpp"
#include "grow/split_tree_leaves.hpp"
#include "platform/parallel.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Per-row loops run in parallel chunks from this many rows on.
constexpr std::size_t kParallelRows = 5000;
constexpr std::size_t kChunkRows = 1024;

// One pass: every tree deepened in turn against the others.
void split_pass(KorvaneModel& m, const BinnedData& binned, const TrainingRows& rows, bool plain,
                std::span<const double> tree_shares) {
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const std::span<const double> start = rows.margins.value_or(std::span<const double>());
    // From the rounds' starting margins, as the trees were grown: from
    // base_score the new leaves would take up those margins a second time.
    std::vector<double> s = start.size() >= n_rows ? std::vector<double>(start.begin(), start.begin() + n_rows)
                                                   : std::vector<double>(n_rows, m.base_score);
    std::vector<double> g(n_rows), h(n_rows), old(n_rows);
    for (std::size_t k = 0; k < m.trees.size(); ++k) {
        const DecisionTree& t = m.trees[k];
        const double scale = tree_output_scale(m, k);
        platform::parallel_for_sized(n_rows, kParallelRows, kChunkRows, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) s[i] += scale * tree_value_binned(t, binned, i);
        });
    }
    // Plain squared error: s holds the residuals s - y from here on.
    if (plain)
        for (uint64_t i = 0; i < n_rows; ++i) s[i] -= y[i];
    // Each row's loss counts at its weight, as in the rounds.
    const RoundGradientInputs loss{model_gradient_settings(m), y, rows.weights};
    std::vector<uint32_t> leaf_of(n_rows);
    std::vector<std::vector<uint32_t>> leaf_rows;
    for (std::size_t k = 0; k < m.trees.size(); ++k) {
        DecisionTree& t = m.trees[k];
        // Each tree counts at the scale DART gave it, as in prediction.
        const double scale = tree_output_scale(m, k);
        find_leaves_binned(t, binned, leaf_of);
        // A leaf with terms or a lookup outputs more than its value: the whole
        // output comes out of the scores, or the new leaves of a split one
        // would fit on top of terms that the split then drops.
        const bool by_value = tree_outputs_leaf_value(t);
        auto output = [&](uint64_t i) {
            return by_value ? t.values[leaf_of[i]] : leaf_value_binned(t, leaf_of[i], binned, i);
        };
        platform::parallel_for_sized(n_rows, kParallelRows, kChunkRows, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) old[i] = output(i);
        });
        if (plain) {
            for (uint64_t i = 0; i < n_rows; ++i) {
                g[i] = s[i] - scale * old[i];
                h[i] = 1.0;
            }
            if (rows.weights)
                for (uint64_t i = 0; i < n_rows; ++i) {
                    g[i] *= rows.weight(i);
                    h[i] = rows.weight(i);
                }
        } else {
            for (uint64_t i = 0; i < n_rows; ++i) s[i] -= scale * old[i];
            compute_round_gradients(loss, s, g, h);
        }
        const uint64_t n_nodes = t.split_features.size();
        route_rows_to_nodes(leaf_of, n_nodes, leaf_rows);
        const bool changed = split_tree_leaves(t, binned, g, h, std::span(leaf_rows).first(n_nodes), m.lambda_reg,
                                               m.min_child_weight, m.cat_smooth, m.task == "poisson") != 0;
        if (changed) {
            // The new leaves (appended past the old nodes) hold whole Newton steps.
            const double share = tree_share(tree_shares, k);
            if (share != 1.0)
                for (uint64_t v = n_nodes; v < t.values.size(); ++v) t.values[v] *= share;
            // A new split on a constrained feature is held to the order.
            keep_monotone_order(t, m.monotone_constraints, binned.is_categorical);
            find_leaves_binned(t, binned, leaf_of);
        }
        if (plain) {
            if (changed)
                for (uint64_t i = 0; i < n_rows; ++i) s[i] += scale * (output(i) - old[i]);
        } else {
            for (uint64_t i = 0; i < n_rows; ++i) s[i] += scale * output(i);
        }
    }
}

}  // namespace

void run_leaf_split_passes(KorvaneModel& m, const BinnedData& binned, const TrainingRows& rows,
                           std::span<const double> tree_shares) {
    // A NaN huber_delta is not "no Huber".
    const bool plain = m.task == "regression" && m.huber_delta <= 0.0;
    for (uint64_t pass = 0; pass < m.n_leaf_splits; ++pass) {
        split_pass(m, binned, rows, plain, tree_shares);
        refine_trees(m, binned, rows, 1, tree_shares);
    }
}

}  // namespace korvane
