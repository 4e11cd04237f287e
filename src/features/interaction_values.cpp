/*
 * Computes one value from two inputs: a plain product, or a hash of their category keys that fits
 * in 0 to 255.
 */
#include "features/interaction_values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "data/bin_rule.hpp"

namespace korvane {

double interaction_product(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return a * b;
}

double interaction_hash(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    // Unsigned arithmetic gives the two's-complement wrap without overflow.
    const uint64_t ka = static_cast<uint64_t>(category_key(a));
    const uint64_t kb = static_cast<uint64_t>(category_key(b));
    // For ka = 3 and kb = 5 this is 485 XOR 201 = 300, and the mask leaves 44.
    return static_cast<double>(((kb * 97u) ^ (ka * 67u)) & 0xFFu);
}

}  // namespace korvane
