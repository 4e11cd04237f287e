/*
 * Reorders a caller's index list in place by looking up each index's key, so every index must be
 * below keys.size().
 */
#include "numeric/argsort_by_key.hpp"

#include <algorithm>

namespace korvane {

void argsort_by_u64_key(std::span<uint32_t> indices, std::span<const uint64_t> keys) {
    std::stable_sort(indices.begin(), indices.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
}

}  // namespace korvane
