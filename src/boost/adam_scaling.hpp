// Adam-like scaling: a running mean of squared gradients per row, and each
// row's gradient and hessian scaled by rms / (eps + sqrt(v_i)), rms being the
// root of the mean of v over all rows. No bias correction, no first moment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class AdamScaling {
public:
    AdamScaling(double beta2, double eps, std::size_t n_rows);

    void apply(std::span<double> g, std::span<double> h);

    std::span<const double> second_moment() const { return v_; }

private:
    double beta2_, eps_;
    std::vector<double> v_;
};

// Sum of the values in fixed 1024-entry blocks added in block order, so the
// result never depends on the thread count.
double block_ordered_sum(std::span<const double> values);

}  // namespace korvane
