// The adaptive root anchor and the adaptive feature mask of negatively
// correlated rounds: each tree of the round is steered to the columns of
// highest pressure, discounted by how often earlier trees of the round
// already took them, so the trees spread over the strong columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

struct AdaptiveFeatureSettings {
    double anchor_penalty = 0.5;  // per earlier use as a root
    double mask_penalty = 0.5;    // per earlier use in a mask
    double colsample_bytree = 1.0;
};

// Per-round use counts of the anchor and of the mask.
class AdaptiveFeatures {
public:
    AdaptiveFeatures(const AdaptiveFeatureSettings& s, uint64_t n);

    // The root of the next tree: the column (below min(columns, n)) with a
    // finite positive pressure and the largest p / (1 + penalty * uses),
    // lowest index on ties; none without such a column.
    std::optional<uint64_t> anchor(std::span<const double> pressures);

    // The mask of the next tree: the k = min(n, max(1, ceil(c * n))) columns
    // with the largest p / (1 + penalty * uses).
    std::vector<uint8_t> mask(std::span<const double> pressures);

private:
    AdaptiveFeatureSettings s_;
    uint64_t n_;
    std::vector<uint64_t> anchor_uses_, mask_uses_;
};

}  // namespace korvane
