/*
 * Blends each round's gradients and hessians with the blended values of the round before. Round 0
 * passes through unchanged and fills the memory.
 */
#include "boost/grad_momentum.hpp"

#include <algorithm>
#include <cstdint>

namespace korvane {

GradientMomentum::GradientMomentum(double momentum, std::size_t n_rows)
    : m_(momentum), g_(n_rows, 0.0), h_(n_rows, 0.0) {}

void GradientMomentum::apply(uint64_t round, std::span<double> g, std::span<double> h) {
    const std::size_t n = std::min({g.size(), h.size(), g_.size()});
    if (round > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            // With m_ = 0.9, a gradient of 2 and a kept value of 1 give 1.1, which is then kept.
            g[i] = (1.0 - m_) * g[i] + m_ * g_[i];
            h[i] = (1.0 - m_) * h[i] + m_ * h_[i];
        }
    }
    std::copy_n(g.begin(), n, g_.begin());
    std::copy_n(h.begin(), n, h_.begin());
}

}  // namespace korvane
