#include "model/post_fit_adjust.hpp"

#include <algorithm>
#include <cmath>

#include "model/predict.hpp"
#include "platform/decimal.hpp"
#include "predict/output_bound.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

namespace {
// The widest bandwidth the setter stores; beyond it every split is a near
// even share and the trees stop routing.
constexpr double kMaxSoftBandwidth = 10.0;

// Largest |starting margin| of a row without init_score (NaN ones aside).
double base_margin_bound(const KorvaneModel& m) {
    double b = 0.0;
    auto take = [&](double v) {
        if (!std::isnan(v)) b = std::max(b, std::fabs(v));
    };
    if (m.task == "multiclass")
        for (double v : m.class_base_scores) take(v);
    else
        take(m.base_score);
    return b;
}

// A weight under which a tree's output, or the bound on the margins, is
// no longer finite would make predict return infinity or NaN.
std::string weight_overflow(const KorvaneModel& model, const std::vector<double>& weights) {
    EnsembleView view = ensemble_view(model);
    view.tree_weights = weights;
    const std::optional<WeightOverflow> o = first_weight_overflow(view, base_margin_bound(model));
    if (!o) return {};
    using platform::float_text;
    const std::string tree = "tree " + std::to_string(o->tree) + " (weight " + float_text(weights[o->tree]) + ")";
    if (o->own_output)
        return "tree weights must keep every tree's output finite; " + tree + " times the learning rate " +
               float_text(o->rate) + " and its largest leaf " + float_text(o->leaf) + " overflows";
    return "tree weights must keep the model's outputs finite; the bound on its margins overflows at " + tree;
}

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
    if (std::string bad = weight_overflow(model, weights); !bad.empty()) return bad;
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
