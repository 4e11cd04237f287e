// Gradient momentum: from the second round on, each row's gradient and
// hessian become an exponential average with the previous round's values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class GradientMomentum {
public:
    GradientMomentum(double momentum, std::size_t n_rows);

    // Blends g and h with the stored values (not in round 0), then stores
    // the blended values for the next round.
    void apply(uint64_t round, std::span<double> g, std::span<double> h);

private:
    double m_;
    std::vector<double> g_, h_;
};

}  // namespace korvane
