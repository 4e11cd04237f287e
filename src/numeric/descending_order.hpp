// Ranking by value, largest first. Every ranking of the sampling steps
// (GOSS rows, weighted column keys, adaptive feature orders, the dominant
// feature) uses this one total order, so a NaN or a tie never makes the
// result depend on the sort's internals: NaN after every number, equal
// values by index ascending, -0.0 equal to +0.0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/uninitialised_vector.hpp"

namespace korvane {

// The indices 0 .. values.size()-1 in that order.
std::vector<uint32_t> descending_order(std::span<const double> values);

// The radix sort's keys and orders, kept by a caller that ranks a long list
// every round (GOSS ranks every training row): fresh buffers would cost
// their page faults each time, about as much as the sort itself at 1M rows.
struct DescendingOrderScratch {
    platform::UninitialisedVector<uint64_t> keys, spare_keys;
    platform::UninitialisedVector<uint32_t> order, spare_order;
};

// descending_order in the scratch's buffers; the view (the caller may
// permute it) stays valid until the scratch's next use.
std::span<uint32_t> descending_order(std::span<const double> values, DescendingOrderScratch& scratch);

// The same order by a plain stable comparison sort; kept for the tests of
// the radix form above.
std::vector<uint32_t> descending_order_reference(std::span<const double> values);

// floor(v) as an unsigned integer, saturating: negative values and NaN give
// 0, values past the range the largest u64.
uint64_t saturating_floor_u64(double v);

}  // namespace korvane
