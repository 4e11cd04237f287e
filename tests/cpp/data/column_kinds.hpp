// Columns that stress the numeric binners: ties, few distinct values, NaN,
// infinities, signed zeros, constant columns and extreme magnitudes, each
// built from one seed so a failure names a reproducible column.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane::testing {

// value is a plain function pointer, so the generic lambdas in the list must stay captureless to
// convert to it; what a kind needs has to come from rng, row and n.
struct ColumnKind {
    std::string name;
    double (*value)(std::mt19937_64& rng, std::size_t row, std::size_t n);
};

inline double unit(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
// The distribution is made anew for each draw: std::normal_distribution may hold back a second
// value, and a fresh object keeps that out of later draws.
inline double normal(std::mt19937_64& rng) { return std::normal_distribution<double>()(rng); }
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline const std::vector<ColumnKind>& column_kinds() {
    // The descending ties divide integers: with n = 20, rows 0 to 6 give 2 and rows 7 to 13 give
    // 1. Since r stays below n, the unsigned n - r cannot wrap. The outlier kind needs at least 18
    // rows to hold its outlier.
    static const std::vector<ColumnKind> kinds = {
        {"normal with NaN", [](auto& g, auto, auto) { return unit(g) < 0.05 ? kNaN : normal(g); }},
        {"rounded, no negatives", [](auto& g, auto, auto) { return std::round(std::fabs(normal(g)) * 3); }},
        {"rounded, both zeros", [](auto& g, auto, auto) { return std::round(normal(g) * 3); }},
        {"only negative zero", [](auto& g, auto, auto) { return unit(g) < 0.3 ? -0.0 : normal(g); }},
        {"zero or one", [](auto& g, auto, auto) { return unit(g) < 0.8 ? 0.0 : 1.0; }},
        {"five levels", [](auto& g, auto, auto) { return std::floor(unit(g) * 5) * 0.1; }},
        {"constant with NaN", [](auto& g, auto, auto) { return unit(g) < 0.5 ? kNaN : 2.5; }},
        {"all NaN", [](auto&, auto, auto) { return kNaN; }},
        {"infinities", [](auto& g, auto, auto) {
             // One draw picks the branch: 0.05 gives minus infinity, 0.15 plus infinity, and from
             // 0.2 up a normal value is drawn.
             double u = unit(g);
             return u < 0.1 ? -kInf : u < 0.2 ? kInf : normal(g);
         }},
        {"mostly minus infinity", [](auto& g, auto, auto) { return unit(g) < 0.6 ? -kInf : normal(g); }},
        {"huge", [](auto& g, auto, auto) { return normal(g) * 1e300; }},
        {"tiny", [](auto& g, auto, auto) { return normal(g) * 1e-310; }},
        {"all magnitudes", [](auto& g, auto, auto) { return std::exp(normal(g) * 200.0) * (unit(g) < 0.5 ? -1 : 1); }},
        {"heavy tail", [](auto& g, auto, auto) { return std::exp(normal(g) * 3.0); }},
        {"ascending", [](auto&, auto r, auto) { return double(r) * 0.25; }},
        {"descending ties", [](auto&, auto r, auto n) { return double((n - r) / 7); }},
        {"one outlier", [](auto& g, auto r, auto) { return r == 17 ? 1e200 : normal(g); }},
    };
    return kinds;
}

// Rows draw in ascending order from one engine, so filling them in another order would change the
// column for the same seed.
inline std::vector<double> column_of(const ColumnKind& kind, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> col(n);
    for (std::size_t r = 0; r < n; ++r) col[r] = kind.value(rng, r, n);
    return col;
}

// Bit patterns, so that -0.0 and 0.0 count as different.
inline std::vector<uint64_t> bits_of(const std::vector<double>& v) {
    // Comparing bits also lets a NaN match an identical NaN, which == on doubles does not.
    std::vector<uint64_t> b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint64_t>(v[i]);
    return b;
}

}  // namespace korvane::testing
