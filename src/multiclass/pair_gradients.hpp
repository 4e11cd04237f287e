// The confused pair of a pair round and its gradients: the two classes
// whose rows give each other the most probability, and the gradients of a
// tree that is added to one and subtracted from the other.
#pragma once

#include <cstdint>
#include <span>

#include "multiclass/class_gradients.hpp"

namespace korvane {

struct ClassPair {
    uint64_t a = 0, b = 1;  // a < b
};

// For every pair a < b (a, then b, increasing): the mean probability the
// rows of class a give class b plus the mean the rows of class b give class
// a, each mean over max(rows of the class, 1); the first of equal scores
// wins. K must be at least 2.
ClassPair confused_pair(std::span<const double> probs, std::span<const double> labels, uint64_t n_classes);

// For every row, with weight w and targets t_a, t_b of the class rule:
// grad = w (p_a - t_a) - w (p_b - t_b), hess = max(w ((p_a + p_b) - (p_a - p_b)^2), 1e-16)
// (a NaN hessian floored too).
void pair_gradients(const ClassTargets& targets, std::span<const double> probs, std::span<const double> labels,
                    ClassPair pair, std::span<double> grad, std::span<double> hess);

}  // namespace korvane
