#include "predict/output_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/score_update.hpp"

namespace korvane {

namespace {

// The rate each tree's weight multiplies in prediction.
double tree_rate(const EnsembleView& model) {
    return model.task == "multiclass" ? model.learning_rate * model.multiclass_tree_lr_scale : model.learning_rate;
}

double tree_weight(const EnsembleView& model, std::size_t i) {
    return i < model.tree_weights.size() ? model.tree_weights[i] : 1.0;
}

}  // namespace

double tree_output_bound(const DecisionTree& tree) {
    if (!tree_outputs_leaf_value(tree)) return std::numeric_limits<double>::infinity();
    return largest_leaf_magnitude(tree);
}

double largest_leaf_magnitude(const DecisionTree& tree) {
    double bound = 0.0;
    for (std::size_t n = 0; n < tree.split_features.size() && n < tree.values.size(); ++n) {
        if (tree.split_features[n] != LEAF_FEATURE) continue;
        const double v = std::fabs(tree.values[n]);
        if (std::isnan(v)) return v;
        bound = std::max(bound, v);
    }
    return bound;
}

double ensemble_margin_bound(const EnsembleView& model, double start_bound) {
    // A soft walk blends inner nodes' values too.
    if (model.soft_predict_bandwidth > 0.0) return std::numeric_limits<double>::infinity();
    const double rate = tree_rate(model);
    // Rounding is monotone, so each step of a sum of magnitudes stays at or
    // above the magnitude of the same step of the margin's sum.
    double bound = std::fabs(start_bound);
    for (std::size_t i = 0; i < model.trees.size(); ++i)
        bound += tree_output_bound(model.trees[i]) * std::fabs(tree_weight(model, i) * rate);
    if (model.task == "binary")
        for (const CategoryMap& map : model.cat_offset_maps) {
            double largest = 0.0;
            for (const auto& [key, offset] : map) {
                if (std::isnan(offset)) return offset;
                largest = std::max(largest, std::fabs(offset));
            }
            bound += largest;
        }
    return bound;
}

std::optional<WeightOverflow> first_weight_overflow(const EnsembleView& model, double start_bound) {
    const double rate = tree_rate(model);
    double bound = std::isnan(start_bound) ? 0.0 : std::fabs(start_bound);
    for (std::size_t i = 0; i < model.trees.size(); ++i) {
        const double leaf = largest_leaf_magnitude(model.trees[i]);
        if (std::isnan(leaf)) continue;
        // Prediction multiplies each leaf by (weight x rate): an infinite
        // product makes even a leaf of 0 NaN.
        const double scale = std::fabs(tree_weight(model, i) * rate);
        const double output = leaf * scale;
        if (!std::isfinite(scale) || !std::isfinite(output)) return WeightOverflow{i, true, leaf, rate};
        bound += output;
        if (!std::isfinite(bound)) return WeightOverflow{i, false, leaf, rate};
    }
    return std::nullopt;
}

}  // namespace korvane
