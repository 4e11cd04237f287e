// The partitions of one level of depth-wise growth in one set of parallel
// passes: large nodes are cut into fixed row blocks, so the root's
// partition no longer runs on one thread.
//
// Each node's rows come out exactly as partition_rows' swap sweep leaves
// them. In that sweep the k-th left row lands at position k, and a position
// q at or past the left count L ends up holding g(q): the row first at q
// when it goes right, else g(rank(q)), rank(q) being the number of left rows
// before q (the sweep swaps the right block's front, which sits at
// rank(q) and has not moved since its own visit). The chain q -> rank(q) ->
// ... ends at a right row, and chains of distinct q never meet, so filling
// [L, n) costs O(n) in all, in parallel over q.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// One node of a level: its range of the row buffer and its split; `mid`
// receives start + the number of rows that go left.
struct LevelPartitionJob {
    uint64_t start = 0;
    uint64_t end = 0;
    const SplitCandidate* split = nullptr;
    uint64_t mid = 0;
};

// Working memory of level partitions, reused from level to level.
struct LevelPartitionScratch {
    std::vector<uint32_t> rank;  // per position: its rank within its block, and its side
    std::vector<uint32_t> rows;  // the rows of the blocked nodes before the level
};

// Partitions every job's range of `rows` (the ranges are disjoint) as
// partition_rows would, on up to `max_threads` threads.
void partition_level_rows(std::span<uint32_t> rows, std::span<LevelPartitionJob> jobs,
                          const BinnedData& data, LevelPartitionScratch& scratch,
                          std::size_t max_threads);

}  // namespace korvane
