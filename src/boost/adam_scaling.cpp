/*
 * Rescales each row's gradient and hessian by a factor that shrinks as the row's running mean of
 * squared gradients grows. apply runs update first, which refreshes the means and then the
 * factors, so the scaling already reflects the current round.
 */
#include "boost/adam_scaling.hpp"

#include <algorithm>
#include <cmath>

#include "platform/parallel.hpp"

namespace korvane {

namespace {
// Changing the block size regroups the additions and can alter the last bits of the sum.
constexpr std::size_t kBlock = 1024;
}

double block_ordered_sum(std::span<const double> values) {
    return platform::parallel_reduce(
        values.size(), kBlock, 0.0,
        [&](std::size_t lo, std::size_t hi) {
            double s = 0.0;
            for (std::size_t i = lo; i < hi; ++i) s += values[i];
            return s;
        },
        [](double a, double b) { return a + b; });
}

AdamScaling::AdamScaling(double beta2, double eps, std::size_t n_rows)
    : beta2_(beta2), eps_(eps), v_(n_rows, 0.0), f_(n_rows, 1.0) {}

void AdamScaling::apply(std::span<double> g, std::span<double> h) {
    update(g);
    const std::size_t n = std::min({g.size(), h.size(), f_.size()});
    for (std::size_t i = 0; i < n; ++i) {
        g[i] *= f_[i];
        h[i] *= f_[i];
    }
}

void AdamScaling::update(std::span<const double> g) {
    const std::size_t n = std::min(g.size(), v_.size());
    if (n == 0) return;
    // With beta2 0.9, a first gradient of 2 gives 0.1 * 4 = 0.4.
    for (std::size_t i = 0; i < n; ++i) v_[i] = beta2_ * v_[i] + (1.0 - beta2_) * g[i] * g[i];
    const double mean = block_ordered_sum(std::span<const double>(v_).first(n)) / double(n);
    // max(sqrt(mean), eps) is sqrt(max(mean, eps^2)) to the bit, without
    // squaring eps: past about 1e154 the square overflows and every
    // gradient and hessian became infinite.
    const double rms = std::max(std::sqrt(mean), eps_);
    // If every v is zero, rms equals eps, so a positive eps yields factors of 1.
    for (std::size_t i = 0; i < n; ++i) f_[i] = rms / (eps_ + std::sqrt(v_[i]));
}

}  // namespace korvane
