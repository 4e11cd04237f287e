/*
 * Turns column c of a row-major probability matrix into the softmax gradient and hessian of that
 * class. Buffer sizes are checked once, then a single lambda serves both the serial and the
 * chunked path; each row writes just its own two entries, so chunks share no results.
 */
#include "multiclass/class_gradients.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "multiclass/class_labels.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {
// Rows per chunk: a chunk is a few microseconds of arithmetic.
constexpr std::size_t kChunkRows = 1024;
constexpr std::size_t kSerialBelow = 4096;
}  // namespace

void class_gradients(const ClassTargets& t, std::span<const double> probs,
                     std::span<const double> labels, uint64_t c, std::span<double> grad,
                     std::span<double> hess) {
    const std::size_t n = grad.size();
    const uint64_t k = t.n_classes;
    // Dividing by K rather than forming n * K keeps a huge K from overflowing the test; K = 0
    // divides by 1 and then fails on c >= k.
    if (hess.size() != n || labels.size() < n || probs.size() / std::max<uint64_t>(k, 1) < n || c >= k)
        throw std::out_of_range("class_gradients: buffers do not cover the rows");
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint64_t y = class_of_label(labels[i]);
            const double target = class_target(t, y, c);
            const double w = class_row_weight(t, y);
            const double p = probs[i * k + c];
            // With w = 2, p = 0.7 and target 1, the gradient is -0.6 and the hessian 0.42.
            grad[i] = w * (p - target);
            const double h = w * p * (1.0 - p);
            hess[i] = h > 1e-16 ? h : 1e-16;  // a NaN fails the test too
        }
    };
    if (n < kSerialBelow)
        rows(0, n);
    else
        platform::parallel_for(0, n, kChunkRows, rows);
}

}  // namespace korvane
