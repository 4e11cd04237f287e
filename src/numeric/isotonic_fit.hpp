// Weighted isotonic regression by pooling adjacent violators.
#pragma once

#include <span>

namespace korvane {

// Replaces `values` by the non-decreasing (direction > 0) or non-increasing
// (direction < 0) sequence nearest to them in weighted squared error:
// adjacent runs out of order are pooled into their weighted mean. Entries
// of weight 0 (or less, or NaN) take no part in a mean and take the value
// of the run they lie in. direction 0 leaves the values as they are; so
// does a `weights` shorter than `values`.
void isotonic_fit(std::span<double> values, std::span<const double> weights, int direction);

}  // namespace korvane
