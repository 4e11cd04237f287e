// The partitions of one level of depth-wise growth in one set of parallel
// passes: each node by one sweep or, above a row count the caller may set,
// cut into fixed row blocks, so a large node's partition runs on several
// threads. A large node of a level with fewer nodes than threads has the
// sides of its rows found on several threads first, and its sweep's swaps
// then made from them on one.
//
// Each node's rows come out exactly as partition_rows' swap sweep leaves
// them. In that sweep the k-th left row lands at position k, and a position
// q at or past the left count L ends up holding g(q): the row first at q
// when it goes right, else g(rank(q)), rank(q) being the number of left rows
// before q (the sweep swaps the right block's front, which sits at
// rank(q) and has not moved since its own visit). The chain q -> rank(q) ->
// ... ends at a right row, and chains of distinct q never meet, so filling
// [L, n) costs O(n) in all, in parallel over q.
//
// A node whose buffer lists each row at its own position (a tree's root
// over all the data) is partitioned from one bit a row in the same way,
// without reading or copying its rows: there g(q) is just the position the
// chain ends at.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// One node of a level: its range of the row buffer and its split; `mid`
// receives start + the number of rows that go left. A caller that knows
// the node lists its own positions says so, sparing their check.
struct LevelPartitionJob {
    uint64_t start = 0;
    uint64_t end = 0;
    const SplitCandidate* split = nullptr;
    uint64_t mid = 0;
    bool lists_positions = false;  // rows[q] == q over [start, end), known to the caller
};

// Working memory of level partitions, reused from level to level.
struct LevelPartitionScratch {
    std::vector<uint32_t> rank;  // per position: its rank within its block, and its side
    std::vector<uint32_t> rows;  // the rows of the blocked nodes before the level
    std::vector<uint64_t> side_bits;    // a bit per row of the nodes listing their own positions
    std::vector<uint32_t> left_before;  // per word of side_bits: left rows before it in its block
    std::vector<uint32_t> side_flags;   // per block of a sided node: its sides found; per sided node: blocks taken
};

// Nodes of at least this many rows that would hold up their level are
// partitioned in row blocks, the others by one sweep each. Off by default:
// since the sweep is branch-free, the block passes (more work, two parallel
// regions) measured slower than whole sweeps at 200,000 and 1,000,000 rows,
// on a quiet machine and a loaded one alike.
inline constexpr uint64_t LEVEL_BLOCKS_NEVER = UINT64_MAX;

// A node of at least this many rows whose buffer lists each row at its own
// position (rows[q] == q: a tree's root over all the data) is partitioned
// from side bits in parallel blocks when there are threads to share it. On
// one thread the sweep is faster (measured 1.3 ms against 2.0 ms at the root
// of 1,000,000 rows); on 8 it took 0.55-0.65 ms against the sweep's
// 1.0-1.2 ms. With a thread per 16,384 rows it also pays at 200,000 rows
// (a fit's levels 0.73 against 0.80 ms a tree), and in a level on its own
// at 50,000-150,000 (about half the time of sides found ahead). A node
// whose right side would be under 1/16 of its rows is swept instead.
inline constexpr uint64_t LEVEL_POSITIONS_MIN_ROWS = 131072;

// A node of at least this many rows and more than a thread's share of its
// level (in a level of fewer nodes than threads; else 5/4 of a share) has
// the sides of its rows found in blocks on several threads while one thread
// makes its sweep's swaps from them, block by block as the sides are
// found. Finding the sides (the gathers of the split column) is about 55%
// of a sweep on one core, the swaps 40%. At 200,000 rows on 8 threads this
// took the root from 0.21 to 0.18 ms a tree and the next level from 0.19 to
// 0.17 ms with the sides in a region of their own, and the swaps started as
// the sides come in took levels 1-2 of a fit from about 0.29 to 0.24 ms. In
// a level of as many nodes as threads, the nodes of more than 5/4 of a share
// took the level from 0.100 to 0.087 ms at depth 3 (medians of 6 fits),
// where each node swept whole waits on the largest.
inline constexpr uint64_t LEVEL_SIDES_MIN_ROWS = 32768;

// Partitions every job's range of `rows` (the ranges are disjoint) as
// partition_rows would, on up to `max_threads` threads. Every way gives the
// same rows.
void partition_level_rows(std::span<uint32_t> rows, std::span<LevelPartitionJob> jobs,
                          const BinnedData& data, LevelPartitionScratch& scratch,
                          std::size_t max_threads, uint64_t blocked_min_rows = LEVEL_BLOCKS_NEVER,
                          uint64_t positions_min_rows = LEVEL_POSITIONS_MIN_ROWS,
                          uint64_t sides_min_rows = LEVEL_SIDES_MIN_ROWS);

}  // namespace korvane
