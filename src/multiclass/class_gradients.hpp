// Softmax gradients and hessians of one class, shared by the per-class
// trees and the refine sweep.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// Targets and row weights of the class rule.
struct ClassTargets {
    uint64_t n_classes = 1;              // K
    double label_smooth = 0.0;           // s > 0: target (1 - s) t + s / K
    std::span<const double> class_weights;  // used only with exactly K entries
};

// For every row i with p = probs[i * K + c], label class y and weight w
// (class_weights[y], else 1): grad[i] = w (p - t_c), hess[i] = max(w p (1 - p),
// 1e-16) with a NaN hessian floored to 1e-16. Smoothing changes the
// gradient only.
void class_gradients(const ClassTargets& targets, std::span<const double> probs,
                     std::span<const double> labels, uint64_t c, std::span<double> grad,
                     std::span<double> hess);

}  // namespace korvane
