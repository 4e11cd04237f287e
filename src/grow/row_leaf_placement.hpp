// Each row's leaf id from the leaves' ranges of a grower's row buffer, for
// the score update after the tree.
#pragma once

#include <cstdint>
#include <span>

#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// leaf_of[r] = id of the range listing row r (the later range, for a row
// listed in two), NOT_PLACED for the rows listed in none. Every listed row
// must lie below leaf_of.size().
//
// One pass over the list stores each row's id, as long as the leaf ids
// fit in a core's L2 (below `parallel_min_rows` rows: 2 MiB of ids), or on
// one thread. Past that its stores miss the cache, and the rows of
// different leaves interleave in row order, so threads storing leaves side
// by side would share cache lines: the list is counting-sorted instead by
// row-id range (2^16 ids, whose leaf ids stay in L2). Each piece of the list
// (within one leaf) sorts its rows' low 16 bits by range in its own stretch
// of a buffer (in L2, its rows read once), and each range's task then
// stores its own ids from every piece's stretch in list order: two parallel
// passes (at 1,000,000 shuffled rows on 8 threads, medians 2.1-2.4 ms
// against 2.5-2.8 ms for the three passes of a count, a copy of 32-bit
// (row, leaf) pairs and the stores, on a loaded machine; one pass takes 3.2
// ms; at 200,000 rows one pass takes 0.25 ms, the sort 0.6 ms).
inline constexpr uint64_t PLACE_PARALLEL_MIN_ROWS = uint64_t{1} << 19;
void place_leaf_rows(std::span<const uint32_t> rows, std::span<const LeafRowRange> leaves,
                     std::span<uint32_t> leaf_of, uint64_t parallel_min_rows = PLACE_PARALLEL_MIN_ROWS);

// Each of the n rows' leaf as the grower left `grown` (NOT_PLACED for a row
// it never saw), while `tree` still routes as grown: its row_leaf when that
// has n entries, else its ranges placed into `placed`. Empty when the tree
// routes otherwise or the grower kept no leaves; the caller then walks.
std::span<const uint32_t> grown_row_leaves(const GrownLeaves& grown, const DecisionTree& tree, uint64_t n,
                                           RowLeafIds& placed);

}  // namespace korvane
