// Adam-like scaling: a running mean of squared gradients per row, and each
// row's factor rms / (eps + sqrt(v_i)), rms being the root of the mean of v
// over all rows. No bias correction, no first moment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class AdamScaling {
public:
    AdamScaling(double beta2, double eps, std::size_t n_rows);

    // Takes the round's gradients into the running mean and sets each
    // row's factor.
    void update(std::span<const double> g);
    // update(g), then g and h scaled by the factors.
    void apply(std::span<double> g, std::span<double> h);

    std::span<const double> second_moment() const { return v_; }
    // One per row (1 before the first update); the buffer lives as long as
    // the scaling, so a view of it stays valid.
    std::span<const double> factors() const { return f_; }

private:
    double beta2_, eps_;
    std::vector<double> v_, f_;
};

// Sum of the values in fixed 1024-entry blocks added in block order, so the
// result never depends on the thread count.
double block_ordered_sum(std::span<const double> values);

}  // namespace korvane
