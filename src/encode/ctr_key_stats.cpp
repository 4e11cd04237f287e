/*
 * Collects count, weighted target sum and weight per distinct key in one pass over the rows. The
 * index hands out group numbers, and keys and entries are indexed by them, so the three must grow
 * together.
 */
#include "encode/ctr_key_stats.hpp"

#include "numeric/row_weights.hpp"

#include <algorithm>
#include <numeric>

namespace korvane {

const CtrKeyEntry* CtrKeyStats::find(int64_t key) const {
    const uint32_t g = index.find(key);
    return g == KeyIndex::NONE ? nullptr : &entries[g];
}

CtrKeyStats build_ctr_key_stats(std::span<const int64_t> keys, std::span<const double> targets,
                                std::vector<uint32_t>* row_group, std::span<const double> weights) {
    const std::size_t n = std::min(keys.size(), targets.size());
    CtrKeyStats s;
    if (row_group) row_group->resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t g = s.index.insert(keys[i]);
        // A new key gets the next free number, which equals the current size of keys; a known key
        // gets a smaller one.
        if (g == s.keys.size()) {
            s.keys.push_back(keys[i]);
            s.entries.push_back({});
        }
        if (weights.empty()) {
            s.entries[g].count += 1;
            s.entries[g].sum += targets[i];
            s.entries[g].weight += 1.0;
        } else if (const double w = row_weight(weights, i); w > 0.0) {
            s.entries[g].count += 1;
            s.entries[g].sum += w * targets[i];
            s.entries[g].weight += w;
        }
        if (row_group) (*row_group)[i] = g;
    }
    return s;
}

CtrCovered ctr_covered(const CtrKeyStats& stats) {
    CtrCovered c;
    // Groups whose rows all had weight 0 exist but are not counted.
    for (const CtrKeyEntry& e : stats.entries)
        if (e.count > 0) ++c.groups, c.rows += e.count;
    return c;
}

std::vector<uint32_t> groups_by_ascending_key(const CtrKeyStats& stats) {
    std::vector<uint32_t> order(stats.size());
    std::iota(order.begin(), order.end(), 0u);
    // Keys are distinct across groups, so this order is unique even without a stable sort.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return stats.keys[a] < stats.keys[b]; });
    return order;
}

}  // namespace korvane
