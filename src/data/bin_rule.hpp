// The value -> bin rules shared by training binning, new-row binning and
// raw-row routing, so that all three always agree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Numeric bin of x against ascending, non-empty edges: the lower bound of x,
// clamped to the last edge. NaN has no bin.
inline uint16_t numeric_bin(double x, const std::vector<double>& edges) {
    if (std::isnan(x)) return MISSING_BIN;
    auto it = std::lower_bound(edges.begin(), edges.end(), x);
    std::size_t i = static_cast<std::size_t>(it - edges.begin());
    if (i >= edges.size()) i = edges.size() - 1;
    return static_cast<uint16_t>(i);
}

// Category key of a value: truncated toward zero, saturating at the ends of
// the i64 range; NaN maps to the smallest i64.
inline int64_t category_key(double x) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    if (std::isnan(x)) return lo;
    if (x >= 9223372036854775808.0) return hi;
    if (x < -9223372036854775808.0) return lo;
    return static_cast<int64_t>(x);
}

// Index of a categorical value among the kept category values (exact match),
// or MISSING_BIN when it is NaN or not among them.
inline uint16_t category_bin(double x, const std::vector<double>& categories) {
    if (std::isnan(x)) return MISSING_BIN;
    auto it = std::lower_bound(categories.begin(), categories.end(), x);
    if (it == categories.end() || *it != x) return MISSING_BIN;
    return static_cast<uint16_t>(it - categories.begin());
}

}  // namespace korvane
