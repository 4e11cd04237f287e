// Shared helpers of the virtual-feature search tests.
#pragma once

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "features/ltso_candidates.hpp"

namespace korvane::testing_ltso {

// Sets (or unsets, with nullptr) one variable for a scope, restoring unset.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
};

// Gaussian columns and a residual r = x0 - x1 + noise.
struct Planted {
    RawColumns columns;
    std::vector<double> r;
};
inline Planted planted_difference(uint64_t n, uint64_t n_cols, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    Planted p{RawColumns(n_cols, std::vector<double>(n)), std::vector<double>(n)};
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t c = 0; c < n_cols; ++c) p.columns[c][i] = nd(rng);
        p.r[i] = p.columns[0][i] - p.columns[1][i] + 0.1 * nd(rng);
    }
    return p;
}

}  // namespace korvane::testing_ltso
