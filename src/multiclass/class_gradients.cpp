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
    if (hess.size() != n || labels.size() < n || probs.size() / std::max<uint64_t>(k, 1) < n || c >= k)
        throw std::out_of_range("class_gradients: buffers do not cover the rows");
    const double smooth = t.label_smooth > 0.0 ? t.label_smooth : 0.0;  // NaN counts as 0
    const bool weighted = t.class_weights.size() == k;
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const uint64_t y = class_of_label(labels[i]);
            double target = y == c ? 1.0 : 0.0;
            if (smooth > 0.0) target = (1.0 - smooth) * target + smooth / double(k);
            const double w = weighted && y < k ? t.class_weights[y] : 1.0;
            const double p = probs[i * k + c];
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
