/*
 * Marks a tree's rows in the bit words that in_sample reads back.
 */
#include "boost/in_sample_set.hpp"

#include <stdexcept>

namespace korvane {

std::vector<uint64_t> in_sample_bits(std::span<const uint32_t> rows, uint64_t n_rows) {
    std::vector<uint64_t> bits((n_rows + 63) / 64, 0);
    for (uint32_t r : rows) {
        // With 70 rows, row 100 would fit in word 1 but still throws.
        if (r >= n_rows) throw std::out_of_range("in_sample_bits: row past the training rows");
        bits[r / 64] |= uint64_t(1) << (r % 64);
    }
    return bits;
}

}  // namespace korvane
