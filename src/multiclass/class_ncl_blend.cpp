/*
 * Blends a class's gradients and hessians in place with those recomputed after shifting its
 * probability by the margin gained within the round. ClassMarginMoves measures that shift: start
 * snapshots the column, and since returns the difference that class_ncl_blend can take as
 * margin_delta. On entry grad and hess must already hold the round's own values.
 */
#include "multiclass/class_ncl_blend.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "multiclass/class_labels.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {
// Rows per chunk, as for the class gradients themselves.
constexpr std::size_t kChunkRows = 1024;
constexpr std::size_t kSerialBelow = 4096;
}  // namespace

double shifted_class_probability(double p, double delta, double temperature) {
    // For p = 0.5, T = 1 and delta = ln 3, the result is 0.5 / (0.5 + 0.5 / 3) = 0.75, so the odds
    // go from 1 to 3.
    const double z = std::fabs(temperature - 1.0) < 1e-9 ? delta : delta / temperature;
    // p' = p e^z / (p e^z + 1 - p), written so that the exponential never
    // overflows.
    if (z >= 0.0) return p / (p + (1.0 - p) * std::exp(-z));
    const double e = p * std::exp(z);
    return e / (e + (1.0 - p));
}

void class_ncl_blend(const ClassTargets& t, double ncl_lambda, double temperature, std::span<const double> probs,
                     std::span<const double> labels, uint64_t c, std::span<const double> margin_delta,
                     std::span<double> grad, std::span<double> hess) {
    const std::size_t n = grad.size();
    const uint64_t k = t.n_classes;
    if (hess.size() != n || margin_delta.size() != n || labels.size() < n ||
        probs.size() / std::max<uint64_t>(k, 1) < n || c >= k)
        throw std::out_of_range("class_ncl_blend: buffers do not cover the rows");
    const double l = std::clamp(ncl_lambda, 0.0, 1.0);
    auto rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
        const uint64_t y = class_of_label(labels[i]);
        const double w = class_row_weight(t, y);
        const double p = shifted_class_probability(probs[i * k + c], margin_delta[i], temperature);
        const double h = w * p * (1.0 - p);
        // With l = 0.25, a gradient of -0.4 and a shifted one of -0.2 blend to -0.35. The old
        // value is overwritten, so a second call would blend the blend.
        grad[i] = (1.0 - l) * grad[i] + l * (w * (p - class_target(t, y, c)));
        hess[i] = (1.0 - l) * hess[i] + l * (h > 1e-16 ? h : 1e-16);  // NaN floors too
        }
    };
    if (n < kSerialBelow)
        rows(0, n);
    else
        platform::parallel_for(0, n, kChunkRows, rows);
}

void ClassMarginMoves::start(std::span<const double> scores, uint64_t n_classes, uint64_t c) {
    const std::size_t n = scores.size() / std::max<uint64_t>(n_classes, 1);
    start_.resize(n);
    delta_.resize(n);
    for (std::size_t i = 0; i < n; ++i) start_[i] = scores[i * n_classes + c];
}

// Needs a prior start with the same class and K. The returned span views delta_, so the next call
// to since overwrites it and a later start may invalidate it.
std::span<const double> ClassMarginMoves::since(std::span<const double> scores, uint64_t n_classes, uint64_t c) {
    for (std::size_t i = 0; i < delta_.size(); ++i) delta_[i] = scores[i * n_classes + c] - start_[i];
    return delta_;
}

}  // namespace korvane
