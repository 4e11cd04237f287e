// Each row's leaf id from the leaves' ranges of a grower's row buffer, for
// the score update after the tree.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// A leaf's range [start, end) of the row buffer and its node id.
struct LeafRowRange {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t id = 0;
};

// leaf_of[r] = id of the range listing row r (the later range, for a row
// listed in two), NOT_PLACED for the rows listed in none. Every listed row
// must lie below leaf_of.size().
//
// The rows of different leaves interleave in row order, so threads writing
// leaves side by side would share cache lines. Long lists are counting-
// sorted instead by row-id range (2^16 ids, whose leaf ids stay in L2):
// the pieces of the list count and then copy their (row, id) pairs to their
// ranges, and each range's task writes its own leaf ids. Three passes over
// the list in all, whatever the thread count; one serial pass below
// PLACE_PARALLEL_MIN_ROWS or on one thread.
inline constexpr uint64_t PLACE_PARALLEL_MIN_ROWS = 65536;
void place_leaf_rows(std::span<const uint32_t> rows, std::span<const LeafRowRange> leaves,
                     std::span<uint32_t> leaf_of);

}  // namespace korvane
