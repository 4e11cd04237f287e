// The leaf each training row reaches in each tree of an ensemble, kept for
// passes that revisit trees without changing their structure. Ids are held
// in 16 bits for trees of at most 65,536 nodes and in 32 bits above, so no
// id wraps; past a budget of entries the cache is left empty and each
// tree's ids are found again when asked for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// At most this many (row, tree) entries are cached: 2 GB of 16-bit ids.
inline constexpr uint64_t LEAF_ID_CACHE_MAX_ENTRIES = 1'000'000'000;

class LeafIdCache {
public:
    // Finds the leaves of every tree, in parallel over the trees, when
    // rows x trees is within `max_entries`.
    LeafIdCache(std::span<const DecisionTree> trees, const BinnedData& binned,
                uint64_t max_entries = LEAF_ID_CACHE_MAX_ENTRIES);

    // Writes tree t's leaf id of every row into leaf_of (one entry per row).
    void leaves_of(std::span<const DecisionTree> trees, uint64_t t, const BinnedData& binned,
                   std::span<uint32_t> leaf_of) const;

    bool cached() const { return cached_; }

private:
    bool cached_ = false;
    std::vector<std::vector<uint16_t>> narrow_;  // per tree; empty when wide
    std::vector<std::vector<uint32_t>> wide_;    // per tree of more than 65,536 nodes
};

}  // namespace korvane
