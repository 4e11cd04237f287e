// Per-key row counts and target sums over a key column, the statistics
// ordered target statistics are built from. Keys are numbered by first
// occurrence in a flat index, so a caller can revisit the rows by group
// number without a map lookup per row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encode/key_index.hpp"

namespace korvane {

struct CtrKeyEntry {
    uint64_t count = 0;    // rows of positive weight (every row without weights)
    double sum = 0.0;      // weighted targets, added in the order the rows were visited
    double weight = 0.0;   // the rows' weight: their count without weights
};

struct CtrKeyStats {
    KeyIndex index;                    // key -> group number
    std::vector<int64_t> keys;         // key of each group, by first occurrence
    std::vector<CtrKeyEntry> entries;  // statistics of each group

    std::size_t size() const { return keys.size(); }
    // The key's entry, or nullptr when no row carried it.
    const CtrKeyEntry* find(int64_t key) const;
};

// Statistics of rows 0 .. min(len(keys), len(targets)) - 1 in row order.
// With `row_group`, also the group number of every such row. With
// `weights` (one per row) each row adds w * target and w; a row of weight 0
// still gets its group (its key is known) but adds nothing to it.
CtrKeyStats build_ctr_key_stats(std::span<const int64_t> keys, std::span<const double> targets,
                                std::vector<uint32_t>* row_group = nullptr,
                                std::span<const double> weights = {});

// How many groups hold a row of positive weight, and how many such rows.
struct CtrCovered {
    uint64_t groups = 0, rows = 0;
};
CtrCovered ctr_covered(const CtrKeyStats& stats);

// The group numbers in ascending key order. Candidate scores add their
// per-key terms in this order, so a score never depends on how a table
// happens to be laid out.
std::vector<uint32_t> groups_by_ascending_key(const CtrKeyStats& stats);

}  // namespace korvane
