// Stable ordering of indices by an unsigned key.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// Orders `indices` by keys[index] ascending; equal keys keep their order.
void argsort_by_u64_key(std::span<uint32_t> indices, std::span<const uint64_t> keys);

}  // namespace korvane
