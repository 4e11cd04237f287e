// Keys of ordered target statistics: a category, an ordered pair and an
// ordered triple of categories, each one signed 64-bit integer. Category
// keys are the shared ones of data/bin_rule.hpp (NaN and -inf share the
// smallest key; other values truncate toward zero).
#pragma once

#include <cstdint>

#include "data/bin_rule.hpp"

namespace korvane {

// The key of the ordered pair (a, b): both keys multiplied by odd
// constants, combined and mixed by a 64-bit finaliser, all modulo 2^64.
// The order matters: the first column of a pair is always a.
constexpr int64_t ctr_pair_key(int64_t a, int64_t b) {
    uint64_t h = (static_cast<uint64_t>(a) * 0x9E3779B185EBCA87ull) ^ (static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<int64_t>(h);
}

// The first two columns' pair key, paired again with the third.
constexpr int64_t ctr_triple_key(int64_t a, int64_t b, int64_t c) { return ctr_pair_key(ctr_pair_key(a, b), c); }

}  // namespace korvane
