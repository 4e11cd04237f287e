// Newton steps in class space for the multi-output split searches: a node's
// K class gradient sums reduced to one unit direction whose components sum
// to zero, and the coupled-class Newton gain G^T A^-1 G.
//
// The full-Hessian forms take D (per-class sums of the rows' probabilities)
// and C (row-major K x K sums of p p^T) and solve with
//   A = lambda I + diag(D) - C,   A[i][i] = (lambda + D_i) - C[i][i],
// the node's summed softmax Hessian plus the L2 term. Degenerate input never
// fails: it falls back to the diagonal direction or to a gain of 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// Class counts whose gain solves work in stack buffers: the split searches
// score two children per candidate, and a heap round trip per solve would
// cost as much as the solve itself.
inline constexpr uint64_t CLASS_NEWTON_STACK_CLASSES = 24;

// Subtracts the mean of the components from each; returns the Euclidean
// norm of the centred vector (0 for an empty one).
double centre_in_place(std::span<double> w);

// Unit, centred Newton step -G_k / max(lambda + H_k, 1e-12); when the step
// vanishes, the one-versus-rest contrast of the class with the largest |G_k|
// (the later class on ties). K = 0 gives {}, K = 1 gives {1.0}. H must hold
// at least K values (std::logic_error otherwise).
std::vector<double> newton_direction_diag(std::span<const double> g, std::span<const double> h,
                                          double lambda);

// The same step under the full class Hessian, solved by Cholesky; the
// diagonal direction (with D as its H) when K < 2, when C is shorter than
// K * K, or when the solve fails or the centred step vanishes.
std::vector<double> newton_direction_full(std::span<const double> g, std::span<const double> d,
                                          std::span<const double> c, double lambda);

// G^T A^-1 G when it is positive and finite, else 0. A is written into
// `a_scratch` (K * K) and G into `rhs_scratch` (K); 0 when any of D, C or
// the scratches is too short.
double newton_gain_full(std::span<const double> g, std::span<const double> d,
                        std::span<const double> c, std::span<double> a_scratch, double lambda,
                        std::span<double> rhs_scratch);

// Solves A x = b for a symmetric positive-definite K x K row-major A, reading
// only its lower triangle; K zeros when a pivot is at most 1e-30. A must hold
// K * K values and b at least K (std::logic_error otherwise).
std::vector<double> cholesky_solve(uint64_t k, std::span<const double> a,
                                   std::span<const double> b);

}  // namespace korvane
