// Gaussian elimination with partial pivoting for a small dense system.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

// Solves G x = b (G row-major m x m, both taken by value and overwritten).
// The pivot of column c is the first row r >= c of largest |G_rc|; none when
// a pivot is <= 1e-18, infinite or NaN, or when an entry of x is not finite.
std::optional<std::vector<double>> solve_with_partial_pivoting(uint64_t m, std::vector<double> G,
                                                               std::vector<double> b);

}  // namespace korvane
