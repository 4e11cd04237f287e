#include "predict/output_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/score_update.hpp"

namespace korvane {

double tree_output_bound(const DecisionTree& tree) {
    if (!tree_outputs_leaf_value(tree)) return std::numeric_limits<double>::infinity();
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
    const bool multiclass = model.task == "multiclass";
    const double rate = multiclass ? model.learning_rate * model.multiclass_tree_lr_scale : model.learning_rate;
    // Rounding is monotone, so each step of a sum of magnitudes stays at or
    // above the magnitude of the same step of the margin's sum.
    double bound = std::fabs(start_bound);
    for (std::size_t i = 0; i < model.trees.size(); ++i) {
        const double w = i < model.tree_weights.size() ? model.tree_weights[i] : 1.0;
        bound += tree_output_bound(model.trees[i]) * std::fabs(w * rate);
    }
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

}  // namespace korvane
