#include "model/post_fit_adjust.hpp"

#include <algorithm>
#include <cmath>

#include "tree/decision_tree.hpp"

namespace korvane {

namespace {
// The widest bandwidth the setter stores; beyond it every split is a near
// even share and the trees stop routing.
constexpr double kMaxSoftBandwidth = 10.0;
}  // namespace

std::string set_tree_weights(KorvaneModel& model, std::vector<double>&& weights) {
    if (weights.empty()) {
        model.dart_tree_weights.clear();
        return {};
    }
    if (weights.size() != model.trees.size())
        return "tree weight length (" + std::to_string(weights.size()) + ") must equal number of trees (" +
               std::to_string(model.trees.size()) + ")";
    for (double w : weights)
        if (!std::isfinite(w) || !(w >= 0.0)) return "tree weights must be finite and non-negative";
    model.dart_tree_weights = std::move(weights);
    return {};
}

std::string add_leaf_corrections(KorvaneModel& model, std::span<const uint32_t> tree_idx,
                                 std::span<const uint32_t> node_idx, std::span<const double> delta) {
    if (tree_idx.size() != node_idx.size() || tree_idx.size() != delta.size())
        return "tree_idx, node_idx and delta must have equal lengths";
    for (std::size_t i = 0; i < tree_idx.size(); ++i) {
        const uint64_t t = tree_idx[i], n = node_idx[i];
        if (t >= model.trees.size())
            return "tree_idx " + std::to_string(t) + " out of range (" + std::to_string(model.trees.size()) +
                   " trees)";
        DecisionTree& tree = model.trees[t];
        if (n >= tree.values.size())
            return "node_idx " + std::to_string(n) + " out of range for tree " + std::to_string(t);
        // A node the split column does not cover is not a known leaf.
        if (n >= tree.split_features.size() || tree.split_features[n] != LEAF_FEATURE)
            return "node " + std::to_string(n) + " of tree " + std::to_string(t) + " is not a leaf";
        // A non-finite leaf would make every row that reaches it predict
        // NaN or infinity, and no model file could hold it.
        if (!std::isfinite(delta[i]) || !std::isfinite(tree.values[n] + delta[i]))
            return "leaf corrections must be finite and keep the leaf value finite";
        tree.values[n] += delta[i];
    }
    return {};
}

void set_soft_predict_bandwidth(KorvaneModel& model, double bandwidth) {
    model.soft_predict_bandwidth = std::isnan(bandwidth) ? bandwidth : std::clamp(bandwidth, 0.0, kMaxSoftBandwidth);
}

}  // namespace korvane
