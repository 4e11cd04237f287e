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
    uint64_t count = 0;
    double sum = 0.0;  // added in the order the rows were visited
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
// With `row_group`, also the group number of every such row.
CtrKeyStats build_ctr_key_stats(std::span<const int64_t> keys, std::span<const double> targets,
                                std::vector<uint32_t>* row_group = nullptr);

// The group numbers in ascending key order. Candidate scores add their
// per-key terms in this order, so a score never depends on how a table
// happens to be laid out.
std::vector<uint32_t> groups_by_ascending_key(const CtrKeyStats& stats);

}  // namespace korvane
