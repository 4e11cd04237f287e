// The joint class step shared by the coupled leaf values and the joint
// lookup tables: a K-vector Newton step of the softmax loss over a set of
// rows with the full class Hessian (its cross terms included), a ridge that
// shrinks with the row count, centring over the classes and a cap on the
// step's Newton decrement.
#pragma once

#include <cstdint>
#include <span>

#include "multiclass/class_gradients.hpp"

namespace korvane {

// Adds one row to a set's gradient S (K) and Hessian M (K x K, row-major):
// S[c] += w (p_c - t_c), M[c][c] += w p_c (1 - p_c), M[c][d] -= w p_c p_d,
// with the row's class y, its weight w (class_weights[y] when there are K
// weights and y < K, else 1) and its smoothed targets t. No floor is put on
// the hessian terms. Returns the row's share of the trace, sum_c w p_c (1 - p_c).
double add_softmax_row(const ClassTargets& targets, std::span<const double> p, uint64_t y,
                       std::span<double> S, std::span<double> M);

// x = solve(M + r I, -S) with r = max(lambda + lambda / sqrt(max(n, 1)), 1e-6)
// (zeros when unsolvable), centred; scaled by cap / sqrt(d) when the Newton
// decrement d = -S.x is finite and above cap^2. cap is newton_decrement_cap
// when positive, else 1.
void joint_newton_step(std::span<const double> S, std::span<const double> M, uint64_t n,
                       double lambda, double newton_decrement_cap, std::span<double> x);

}  // namespace korvane
