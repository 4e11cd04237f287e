// Ranking by value, largest first. Every ranking of the sampling steps
// (GOSS rows, weighted column keys, adaptive feature orders, the dominant
// feature) uses this one total order, so a NaN or a tie never makes the
// result depend on the sort's internals: NaN after every number, equal
// values by index ascending, -0.0 equal to +0.0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// The indices 0 .. values.size()-1 in that order.
std::vector<uint32_t> descending_order(std::span<const double> values);

// The same order by a plain stable comparison sort; kept for the tests of
// the radix form above.
std::vector<uint32_t> descending_order_reference(std::span<const double> values);

// floor(v) as an unsigned integer, saturating: negative values and NaN give
// 0, values past the range the largest u64.
uint64_t saturating_floor_u64(double v);

}  // namespace korvane
