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

// Target of class c for a row of class y: 1 when y = c, else 0, smoothed
// to (1 - s) t + s / K when label_smooth s > 0 (NaN counts as 0).
inline double class_target(const ClassTargets& t, uint64_t y, uint64_t c) {
    const double target = y == c ? 1.0 : 0.0;
    if (!(t.label_smooth > 0.0)) return target;
    return (1.0 - t.label_smooth) * target + t.label_smooth / double(t.n_classes);
}

// Weight of a row of class y: class_weights[y] when it holds K entries and
// y < K, else 1.
inline double class_row_weight(const ClassTargets& t, uint64_t y) {
    return t.class_weights.size() == t.n_classes && y < t.n_classes ? t.class_weights[y] : 1.0;
}

// For every row i with p = probs[i * K + c], label class y and weight w
// (class_weights[y], else 1): grad[i] = w (p - t_c), hess[i] = max(w p (1 - p),
// 1e-16) with a NaN hessian floored to 1e-16. Smoothing changes the
// gradient only.
void class_gradients(const ClassTargets& targets, std::span<const double> probs,
                     std::span<const double> labels, uint64_t c, std::span<double> grad,
                     std::span<double> hess);

}  // namespace korvane
