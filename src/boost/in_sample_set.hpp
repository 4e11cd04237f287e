// The in-sample row set of a tree as a bit set: ceil(n_rows / 64) words,
// bit r mod 64 of word r / 64 set when row r grew the tree. Refinement
// leaves those rows out of the tree's refit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

std::vector<uint64_t> in_sample_bits(std::span<const uint32_t> rows, uint64_t n_rows);

inline bool in_sample(std::span<const uint64_t> bits, uint64_t row) {
    return (bits[row / 64] >> (row % 64)) & 1u;
}

}  // namespace korvane
