// Small dense symmetric solves A x = b for the least-squares fits of leaf
// models, refinement, multiclass leaf vectors and the corrective refit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// Largest system solved by Cholesky; larger ones use a bounded
// Jacobi-preconditioned conjugate-gradient iteration.
inline constexpr uint64_t CHOLESKY_MAX_K = 64;
inline constexpr int CG_MAX_ITERATIONS = 12;

// Solves the k x k row-major system (only the lower triangle is read for
// k <= 64). The work vectors are resized and overwritten; they allocate
// nothing once large enough. Returns true when w3 holds the solution.
bool solve_linear_system(uint64_t k, std::span<const double> a, std::span<const double> b,
                         std::vector<double>& w1, std::vector<double>& w2, std::vector<double>& w3);

// The solution, or k zeros when the system cannot be solved.
std::vector<double> solve_linear_system_or_zero(uint64_t k, std::span<const double> a,
                                                std::span<const double> b);

}  // namespace korvane
