// Stable orders by a double key: the order a categorical ordering sorts its
// categories into, and the few best-scored cut positions a coarse scan
// keeps. Both give exactly the order of a plain stable sort, which a
// category column of tens of thousands of levels pays for at every node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvane {

// Positions 0..n-1 of `keys` by ascending key, equal keys in input order:
// the order of the plain sort below, which asks only key(a) < key(b), so a
// NaN key (neither less nor greater than anything) stays where its merges
// leave it. Keys without a NaN have one stable order, which a sort of
// their bits finds: the upper 32 bits of each key's offset above the
// least, packed over its position, by radix passes (a comparison sort for
// short lists), then each run that ties there by its lower bits. A list
// with a NaN takes the plain sort.
void stable_key_order(std::span<const double> keys, std::vector<uint32_t>& order);

// The plain sort: insertion for 20 keys or fewer, else a bottom-up merge
// sort (widths 1, 2, 4, ...). For the tests, and for lists with a NaN key.
void stable_key_order_reference(std::span<const double> keys, std::vector<uint32_t>& order);

// The positions of the `take` best finite entries of `scores` (the others
// are left out), best first, a tie going to the earlier position: the
// leading `take` after a stable sort by score descending. One pass,
// keeping the best few.
void best_scored_positions(std::span<const double> scores, std::size_t take, std::vector<std::size_t>& out);

// The same by a full stable sort, for the tests.
void best_scored_positions_reference(std::span<const double> scores, std::size_t take,
                                     std::vector<std::size_t>& out);

}  // namespace korvane
