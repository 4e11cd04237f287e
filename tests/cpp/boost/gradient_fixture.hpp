// Normal columns binned into 16 bins, with gradients driven by one column
// (and a weaker second one), for the tests of the feature choices.
#pragma once

#include <random>
#include <vector>

#include "data/binning.hpp"

struct GradientProblem {
    korvane::BinnedData data;
    std::vector<double> g, h;
};

// g = -strong * x[column] - weak * x[second] + noise * N(0, 1); h = 1.
inline GradientProblem gradient_problem(uint64_t n, uint64_t features, uint64_t column, double strong,
                                        uint64_t second, double weak, double noise, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * features);
    for (double& v : x) v = nd(rng);
    GradientProblem p;
    p.g.resize(n);
    p.h.assign(n, 1.0);
    for (uint64_t i = 0; i < n; ++i)
        p.g[i] = -strong * x[i * features + column] - weak * x[i * features + second] + noise * nd(rng);
    p.data = korvane::binned_data_new(x, n, features, 16, {}, 0);
    return p;
}
