/*
 * Prepares the gradients and hessians that the split search reads through grad() and hess().
 * form() either points at the caller's vectors or fills its own buffers, applying row factors,
 * then focus weights, then the criterion's transform. Without own copies the views are valid only
 * as long as the caller's vectors.
 */
#include "boost/split_targets.hpp"

#include <algorithm>
#include <utility>

#include "numeric/row_weights.hpp"
#include "numeric/split_target.hpp"

namespace korvane {

SplitTargetSettings split_target_settings(const KorvaneModel& m, std::optional<std::span<const double>> sample_weight) {
    SplitTargetSettings s;
    if (sample_weight) s.weights = *sample_weight;
    s.focus = residual_focus_settings(m);
    s.criterion = m.split_criterion;
    s.transform = m.split_criterion != "newton" && m.grow_policy == "depthwise";
    s.auc_labels = s.transform && m.split_criterion == "auc" && m.task == "binary";
    return s;
}

void SplitTargets::form(const SplitTargetSettings& s, std::span<const double> g,
                        std::span<const double> h, std::span<const double> y) {
    own_ = false;
    plain_g_ = g;
    plain_h_ = h;
    const bool focus = residual_focus_active(s.focus) && residual_focus_split_only(s.focus);
    if (!s.row_scale.empty() || focus) {
        g_.assign(g.begin(), g.end());
        h_.assign(h.begin(), h.end());
        own_ = true;
    }
    // An empty row_scale makes this 0, so buffers left over from an earlier call are not touched.
    const std::size_t n_scaled = std::min(g_.size(), s.row_scale.size());
    for (std::size_t i = 0; i < n_scaled; ++i) {
        g_[i] *= s.row_scale[i];
        h_[i] *= s.row_scale[i];
    }
    if (focus) residual_focus_weights(s.focus, g_, h_);
    if (!s.transform) return;
    if (s.auc_labels && !s.weights.empty()) {
        // Weighted centred labels w * (y - weighted mean), hessians w.
        const double mean = weighted_mean(y, s.weights, y.size());
        g_.resize(y.size());
        h_.resize(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double w = row_weight(s.weights, i);
            // A zero-weight row gets exactly 0, where the product could be NaN for a non-finite
            // label.
            g_[i] = w == 0.0 ? 0.0 : w * (y[i] - mean);
            h_[i] = w;
        }
        own_ = true;
        return;
    }
    if (s.auc_labels) {
        double sum = 0.0;
        for (double v : y) sum += v;
        const double mean = y.empty() ? 0.0 : sum / double(y.size());
        g_.resize(y.size());
        // Labels 1, 0, 0, 0 have mean 0.25 and give 0.75 and three times -0.25, which sum to 0.
        for (std::size_t i = 0; i < y.size(); ++i) g_[i] = y[i] - mean;
        h_.assign(y.size(), 1.0);
        own_ = true;
        return;
    }
    // grad() returns the scaled or focused copy if one was made, so the transform builds on those
    // steps; without a result the targets stay as they stand.
    auto transformed = split_target_transform(grad(), s.criterion, s.weights);
    if (!transformed) return;
    g_ = std::move(transformed->first);
    h_ = std::move(transformed->second);
    own_ = true;
}

}  // namespace korvane
