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

// Whether a code keeps a key of its own: NaN (missing) and every finite
// code whose truncation lies strictly between -2^63 and 2^63. Past those
// bounds the keys saturate, so all larger codes would merge into one level
// and all smaller ones with the missing values; training refuses them, and
// prediction finds no level for them (as for an infinite code).
inline bool category_code_in_key_range(double x) {
    return std::isnan(x) || (x < 9223372036854775808.0 && x > -9223372036854775808.0);
}

// The level a categorical value stands for: its category key as a double.
// Training levels and prediction lookups both go through it, so a code is
// truncated the same way on both sides (3.5 is level 3).
inline double category_level(double x) { return static_cast<double>(category_key(x)); }

// Index of a categorical value's level among the ascending kept levels, or
// -1 when it is NaN or its level is not among them.
inline int64_t category_level_index(double x, const std::vector<double>& levels) {
    if (std::isnan(x)) return -1;
    const double level = category_level(x);
    auto it = std::lower_bound(levels.begin(), levels.end(), level);
    if (it == levels.end() || *it != level) return -1;
    return static_cast<int64_t>(it - levels.begin());
}

// Bin of a categorical value among the kept levels, or MISSING_BIN when it
// is NaN or its level is not among them.
inline uint16_t category_bin(double x, const std::vector<double>& categories) {
    const int64_t i = category_level_index(x, categories);
    return i < 0 ? MISSING_BIN : static_cast<uint16_t>(i);
}

}  // namespace korvane
