// Sample weights as the passes outside the rounds read them: a row's loss
// is multiplied by its weight, so its sums, counts and means are too. An
// empty span means every row weighs 1, which every pass keeps on its
// unweighted arithmetic.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace korvane {

// Row i's weight; one that is not a finite positive number counts as 0, as
// the rounds count it.
inline double row_weight(std::span<const double> weights, std::size_t i) {
    if (weights.empty()) return 1.0;
    const double w = weights[i];
    return std::isfinite(w) && w > 0.0 ? w : 0.0;
}

// The weighted mean of the first n values: sum w * v / sum w (0 when no row
// weighs anything).
inline double weighted_mean(std::span<const double> values, std::span<const double> weights, std::size_t n) {
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = row_weight(weights, i);
        if (w == 0.0) continue;
        sum += w * values[i];
        total += w;
    }
    return total > 0.0 ? sum / total : 0.0;
}

}  // namespace korvane
