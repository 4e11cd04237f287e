#include "numeric/isotonic_fit.hpp"

#include <vector>

namespace korvane {

namespace {

struct Run {
    double value;   // the weighted mean of the run
    double weight;  // its total weight
    std::size_t end;  // one past its last entry
};

}  // namespace

void isotonic_fit(std::span<double> values, std::span<const double> weights, int direction) {
    if (direction == 0 || weights.size() < values.size() || values.empty()) return;
    // A decreasing fit is the increasing fit of the negated values.
    const double sign = direction > 0 ? 1.0 : -1.0;
    std::vector<Run> runs;
    runs.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double w = weights[i] > 0.0 ? weights[i] : 0.0;
        runs.push_back(Run{sign * values[i], w, i + 1});
        // Pool while the last run falls below the one before it; a run of
        // no weight joins its neighbour without moving its mean.
        while (runs.size() >= 2) {
            Run& b = runs[runs.size() - 1];
            Run& a = runs[runs.size() - 2];
            if (a.weight > 0.0 && b.weight > 0.0 && !(a.value > b.value)) break;
            const double total = a.weight + b.weight;
            if (a.weight > 0.0 && b.weight > 0.0)
                a.value = (a.value * a.weight + b.value * b.weight) / total;
            else if (b.weight > 0.0)
                a.value = b.value;
            a.weight = total;
            a.end = b.end;
            runs.pop_back();
        }
    }
    std::size_t start = 0;
    for (const Run& r : runs) {
        for (std::size_t i = start; i < r.end; ++i) values[i] = sign * r.value;
        start = r.end;
    }
}

}  // namespace korvane
