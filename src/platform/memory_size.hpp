// How much memory this machine has, for refusing up front a request that
// could never fit rather than failing deep inside an allocation.
#pragma once

#include <cstdint>

namespace korvane::platform {

// The machine's physical memory in bytes; the largest u64 when the system
// does not say.
uint64_t physical_memory_bytes();

}  // namespace korvane::platform
