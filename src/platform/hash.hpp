// Stateless integer hashes. Per-row and per-feature random choices are mixed
// from the seed and the indices instead of drawn from a shared stream, so
// they consume no generator draws and do not depend on evaluation order.
#pragma once

#include <cstdint>

namespace korvane::platform {

// The SplitMix64 finaliser, in wrapping 64-bit arithmetic.
constexpr std::uint64_t splitmix64_finalize(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

}  // namespace korvane::platform
