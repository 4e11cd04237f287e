// Ascending sort of doubles without NaN by a radix sort on their bit
// patterns: linear in the count, where a comparison sort of a few thousand
// values spends most of its time on unpredictable branches.
#pragma once

#include <vector>

namespace korvane {

// Sorts `values` (no NaN) ascending; -0.0 comes before 0.0.
void radix_sort_doubles(std::vector<double>& values);

}  // namespace korvane
