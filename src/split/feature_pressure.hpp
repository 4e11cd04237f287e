// Feature pressure: how much loss one split on a feature could remove,
// estimated from per-bin gradient sums without growing a tree, and
// discounted when the gain does not show on both of two hashed halves of
// the rows. It steers the sampling steps of the boosting rounds (main-effect
// feature, cyclic order and revisits, adaptive anchors and masks).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// The half (0 or 1) a row belongs to in the pessimism test of feature f:
// z = i * 0xD6E8FD9D50D51735 xor f * 0x9E3779B97F4A7C15, bit 0 of z xor (z >> 33).
uint32_t pressure_half(uint64_t row, uint64_t feature);

// The pressure of column f (>= 0; 0 for a column outside the data or
// without rows). Bins above 4096 and missing values are left out.
double feature_pressure(const BinnedData& data, uint64_t f, std::span<const double> grad,
                        std::span<const double> hess, double pessimism, double lambda);

// The pressure of every column, in column order. Columns run as parallel
// tasks when the work pays for the threads; each result is pure, so the
// list does not depend on the thread count.
std::vector<double> feature_pressures(const BinnedData& data, std::span<const double> grad,
                                      std::span<const double> hess, double pessimism,
                                      double lambda);

}  // namespace korvane
