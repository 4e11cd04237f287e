/*
 * Searches the leaves of a finished tree for a better model than their constant and stores the
 * winners in the tree's per-node columns. The columns are sized first and the rows grouped by
 * node, then each leaf reached by two or more rows is searched in parallel against an unchanging
 * tree. Only after the searches have returned does a serial loop clear those leaves' old terms and
 * write the results, so no search sees a half-written leaf.
 */
#include "leaves/leaf_experts.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/rows_by_node.hpp"

namespace korvane {

namespace {

// Writes a leaf's expert into the tree's columns.
void write_expert(DecisionTree& tree, uint64_t j, LeafExpert&& expert) {
    std::visit(
        [&](auto&& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CatLookup>) {
                tree.cat_lookups[j] = std::move(e);
            } else {
                tree.values[j] = e.intercept;
                const uint32_t features[2] = {e.feature_a, e.feature_b};
                const double slopes[2] = {e.slope_a, e.slope_b};
                // Slots past n_terms keep the NO_FEATURE and zero slope that the caller has just
                // reset, so a one-term ramp leaves slot 2j + 1 empty.
                for (uint64_t t = 0; t < std::min<uint64_t>(2, e.n_terms); ++t) {
                    tree.ramp_features[2 * j + t] = features[t];
                    tree.ramp_slopes[2 * j + t] = slopes[t];
                }
                if constexpr (std::is_same_v<T, LeafExpert::RampPair>) {
                    tree.leaf_pair_features[2 * j] = e.feature_a;
                    tree.leaf_pair_features[2 * j + 1] = e.feature_b;
                    tree.leaf_pair_slopes[j] = e.pair_slope;
                }
            }
        },
        expert.term);
}

}  // namespace

void fit_leaf_experts(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      const LeafExpertSettings& s) {
    const uint64_t N = tree.split_features.size();
    tree.ramp_k = 2;
    tree.ramp_features.resize(2 * N, NO_FEATURE);
    tree.leaf_pair_features.resize(2 * N, NO_FEATURE);
    tree.ramp_slopes.resize(2 * N, 0.0);
    tree.leaf_pair_slopes.resize(N, 0.0);
    tree.cat_lookups.resize(N);

    const RowsByNode by_node = rows_by_node(tree, data, rows);
    std::vector<uint64_t> leaves;
    for (uint64_t j = 0; j < N; ++j)
        if (tree.split_features[j] == LEAF_FEATURE && by_node.of(j).size() >= 2) leaves.push_back(j);
    // Each leaf's search reads only the shared inputs and its own rows.
    auto experts = platform::parallel_collect(leaves.size(), [&](std::size_t i) {
        const uint64_t j = leaves[i];
        const std::span<const uint32_t> leaf_rows = by_node.of(j);
        double G = 0.0, H = 0.0;
        for (uint32_t r : leaf_rows) {
            G += grad[r];
            H += hess[r];
        }
        std::optional<LookupSpec> layout;
        // Nodes past the end of layouts, or all of them when it is empty, are searched with no
        // layout given.
        if (j < s.layouts.size()) layout = s.layouts[j];
        return fit_leaf_lookup(data, grad, hess, leaf_rows, G, H, tree.values[j], s.lambda, s.gamma,
                               s.min_child_weight, s.cat_lookup_smooth, s.adaptive, layout, s.tuples);
    });
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const uint64_t j = leaves[i];
        // The old terms go even when the search found nothing, which leaves the plain constant.
        // Leaves with fewer than two rows are not in the list and keep what they had.
        tree.cat_lookups[j].reset();
        tree.ramp_features[2 * j] = tree.ramp_features[2 * j + 1] = NO_FEATURE;
        tree.leaf_pair_features[2 * j] = tree.leaf_pair_features[2 * j + 1] = NO_FEATURE;
        tree.ramp_slopes[2 * j] = tree.ramp_slopes[2 * j + 1] = 0.0;
        tree.leaf_pair_slopes[j] = 0.0;
        if (experts[i]) write_expert(tree, j, std::move(experts[i]->first));
    }
}

}  // namespace korvane
