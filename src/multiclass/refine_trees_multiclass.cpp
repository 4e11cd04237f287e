#include "multiclass/refine_trees_multiclass.hpp"

#include <algorithm>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "leaves/leaf_linear_terms.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_margins.hpp"
#include "platform/parallel.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

constexpr std::size_t kSerialBelow = 4096;
constexpr std::size_t kChunkRows = 256;

// Output of a tree at a row's known leaf as refinement sees it: the value
// plus the leaf terms (lookups are not consulted).
double refine_output(const DecisionTree& t, const BinnedData& b, uint32_t leaf, uint64_t row) {
    return t.values[leaf] + eval_leaf_terms(t, leaf, b.bin_indices.data(), b.bin_indices.size(), b.n_rows, row);
}

// column c += scale * output at every row.
void add_tree_at_leaves(const DecisionTree& t, const BinnedData& b, std::span<const uint32_t> leaf_of,
                        std::span<double> scores, uint64_t k, uint64_t c, double scale) {
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) scores[r * k + c] += scale * refine_output(t, b, leaf_of[r], r);
    };
    if (leaf_of.size() < kSerialBelow)
        rows(0, leaf_of.size());
    else
        platform::parallel_for(0, leaf_of.size(), kChunkRows, rows);
}

bool in_sample(const std::vector<uint64_t>* bits, uint32_t r) {
    return bits != nullptr && r / 64 < bits->size() && (((*bits)[r / 64] >> (r % 64)) & 1u);
}

// Rows of each node in ascending row order: node v's rows are
// order[start[v] .. start[v + 1]).
void rows_by_leaf(std::span<const uint32_t> leaf_of, uint64_t n_nodes, std::vector<uint64_t>& start,
                  std::vector<uint32_t>& order) {
    start.assign(n_nodes + 1, 0);
    for (uint32_t leaf : leaf_of) ++start[leaf + 1];
    for (uint64_t v = 0; v < n_nodes; ++v) start[v + 1] += start[v];
    order.resize(leaf_of.size());
    std::vector<uint64_t> next(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < leaf_of.size(); ++r) order[next[leaf_of[r]]++] = static_cast<uint32_t>(r);
}

struct TreeRefit {
    const BinnedData& binned;
    std::span<const double> grad, hess;
    LeafRidgeSettings ridge;
    double alpha;
    bool linear;
};

// The features of leaf v's slots: named, numeric and inside the data.
std::vector<uint32_t> leaf_slot_features(const DecisionTree& t, const BinnedData& b, uint64_t v) {
    std::vector<uint32_t> f;
    for (uint64_t j = 0; j < t.ramp_k; ++j) {
        const uint64_t i = v * t.ramp_k + j;
        if (i >= t.ramp_features.size()) break;
        const uint32_t feature = t.ramp_features[i];
        if (feature == NO_FEATURE || feature >= b.n_features) continue;
        if (feature < b.is_categorical.size() && b.is_categorical[feature]) continue;
        f.push_back(feature);
    }
    return f;
}

// Refits every leaf of t from its rows and writes the damped result back.
void refit_tree(DecisionTree& t, const TreeRefit& ctx, std::span<const uint64_t> start,
                std::span<const uint32_t> order, const std::vector<uint64_t>* bits) {
    const uint64_t n_nodes = t.split_features.size();
    std::vector<uint32_t> refit_rows;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        if (t.split_features[v] != LEAF_FEATURE) continue;
        const std::span<const uint32_t> rows = order.subspan(start[v], start[v + 1] - start[v]);
        refit_rows.clear();
        for (uint32_t r : rows)
            if (!in_sample(bits, r)) refit_rows.push_back(r);
        const std::vector<uint32_t> features = ctx.linear ? leaf_slot_features(t, ctx.binned, v) : std::vector<uint32_t>{};
        const LeafRidgeFit fit =
            fit_leaf_ridge(ctx.binned, refit_rows, rows.size(), ctx.grad, ctx.hess, features, ctx.ridge);
        t.values[v] = t.values[v] + ctx.alpha * (fit.value - t.values[v]);
        if (!ctx.linear) continue;
        // Each coefficient goes to the first slot naming its feature; slots
        // without one take a candidate slope of 0.
        const uint64_t k = t.ramp_k;
        std::vector<double> candidate(k, 0.0);
        for (std::size_t j = 0; j < fit.slopes.size(); ++j)
            for (uint64_t s = 0; s < k && v * k + s < t.ramp_features.size(); ++s)
                if (t.ramp_features[v * k + s] == features[j]) {
                    candidate[s] = fit.slopes[j];
                    break;
                }
        for (uint64_t s = 0; s < k; ++s) {
            const uint64_t i = v * k + s;
            if (i < t.ramp_slopes.size()) t.ramp_slopes[i] = t.ramp_slopes[i] + ctx.alpha * (candidate[s] - t.ramp_slopes[i]);
        }
    }
}

}  // namespace

void refine_trees_multiclass(KorvaneModel& m, const BinnedData& binned, std::span<const double> labels,
                             uint64_t n_rows, uint64_t k, uint64_t passes) {
    if (m.trees.empty() || k == 0 || passes == 0) return;
    // Linear terms: every tree's slots name the numeric features.
    const std::vector<uint32_t> numeric = numeric_features(binned);
    const bool linear = m.leaf_linear && !numeric.empty();
    if (linear)
        for (DecisionTree& t : m.trees) install_linear_terms(t, numeric);

    const double s = m.learning_rate * m.multiclass_tree_lr_scale;
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    auto class_of_tree = [&](std::size_t i) { return (i / per_class) % k; };
    std::vector<double> scores = starting_margins(n_rows, k, std::nullopt, m.class_base_scores);
    std::vector<double> probs(scores.size()), grad(n_rows), hess(n_rows);
    std::vector<uint32_t> leaf_of(n_rows), order;
    std::vector<uint64_t> start;
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        find_leaves_binned(m.trees[i], binned, leaf_of);
        add_tree_at_leaves(m.trees[i], binned, leaf_of, scores, k, class_of_tree(i), s);
    }

    const ClassTargets plain{k, 0.0, {}};  // no smoothing, no class weights
    const TreeRefit ctx{binned, grad, hess, LeafRidgeSettings{m.lambda_reg, m.l1_reg, m.ramp_lambda},
                        m.refine_alpha, linear};
    for (uint64_t pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < m.trees.size(); ++i) {
            DecisionTree& t = m.trees[i];
            const uint64_t c = class_of_tree(i);
            find_leaves_binned(t, binned, leaf_of);
            add_tree_at_leaves(t, binned, leaf_of, scores, k, c, -s);
            softmax_rows(scores, probs, n_rows, k);
            class_gradients(plain, probs, labels, c, grad, hess);
            rows_by_leaf(leaf_of, t.split_features.size(), start, order);
            const std::vector<uint64_t>* bits = i < m.tree_in_sample.size() ? &m.tree_in_sample[i] : nullptr;
            refit_tree(t, ctx, start, order, bits);
            add_tree_at_leaves(t, binned, leaf_of, scores, k, c, s);
        }
    }
}

}  // namespace korvane
