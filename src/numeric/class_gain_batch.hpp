// The full-Hessian Newton gains of many small systems at once. A search
// scores two children per candidate partition, each a K x K Cholesky solve
// whose steps wait on one another; solving several systems side by side,
// one per vector lane, overlaps those waits. Every lane takes exactly the
// operations of newton_gain_full in its order, so each gain is bit for bit
// the one its own call returns.
#pragma once

#include <span>

namespace korvane {

// One system: G, D and C as newton_gain_full takes them.
struct GainSystem {
    std::span<const double> g, d, c;
};

// gains[i] = newton_gain_full(systems[i]) for every i (gains holds at least
// as many values as there are systems).
void newton_gains_full(std::span<const GainSystem> systems, double lambda, std::span<double> gains);

// The same for two systems.
void newton_gain_full_pair(const GainSystem& first, const GainSystem& second, double lambda, double& gain0,
                           double& gain1);

}  // namespace korvane
