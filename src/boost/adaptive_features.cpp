/*
 * Picks features by pressure divided by a penalty that grows with past use, so choices rotate
 * between rounds. anchor returns one feature and mask a set, each with its own use counter that
 * its picks raise for later calls.
 */
#include "boost/adaptive_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/descending_order.hpp"

namespace korvane {

AdaptiveFeatures::AdaptiveFeatures(const AdaptiveFeatureSettings& s, uint64_t n)
    : s_(s), n_(n), anchor_uses_(n, 0), mask_uses_(n, 0) {}

std::optional<uint64_t> AdaptiveFeatures::anchor(std::span<const double> pressures) {
    std::optional<uint64_t> root;
    double best = -std::numeric_limits<double>::infinity();
    for (uint64_t f = 0; f < std::min<uint64_t>(pressures.size(), n_); ++f) {
        const double p = pressures[f];
        if (!(std::isfinite(p) && p > 0.0)) continue;
        // With penalty 1, a pressure of 6 used once before scores 3. Ties keep the lower index, as
        // the comparison is strict.
        const double score = p / (1.0 + s_.anchor_penalty * double(anchor_uses_[f]));
        if (score > best) {
            best = score;
            root = f;
        }
    }
    if (root) ++anchor_uses_[*root];
    return root;
}

std::vector<uint8_t> AdaptiveFeatures::mask(std::span<const double> pressures) {
    // NaN counts as 0, and at least one feature is still chosen. A share of 0.25 of 10 features
    // gives ceil(2.5) = 3.
    const double c = std::isnan(s_.colsample_bytree) ? 0.0 : std::clamp(s_.colsample_bytree, 0.0, 1.0);
    // Rounding up, unlike the column samplers.
    const uint64_t k = std::min<uint64_t>(n_, std::max<uint64_t>(1, uint64_t(std::ceil(c * double(n_)))));
    // Features without a pressure keep a NaN score.
    std::vector<double> score(n_, std::numeric_limits<double>::quiet_NaN());
    for (uint64_t f = 0; f < std::min<uint64_t>(pressures.size(), n_); ++f)
        score[f] = pressures[f] / (1.0 + s_.mask_penalty * double(mask_uses_[f]));
    const std::vector<uint32_t> order = descending_order(score);
    std::vector<uint8_t> out(n_, 0);
    for (uint64_t i = 0; i < k; ++i) {
        out[order[i]] = 1;
        ++mask_uses_[order[i]];
    }
    return out;
}

}  // namespace korvane
