// How much memory this process can have, for refusing up front a request
// that could never fit rather than failing deep inside an allocation.
#pragma once

#include <cstdint>

namespace korvane::platform {

// The machine's physical memory in bytes, or what the process's
// address-space limit leaves beside what it already maps when that is
// lower; the largest u64 when neither is known.
uint64_t memory_limit_bytes();

}  // namespace korvane::platform
