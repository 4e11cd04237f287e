#include "split/feature_pressure.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Bins above this are ignored, which bounds the per-bin arrays.
constexpr uint16_t kLargestPressureBin = 4096;
// Below this many rows the halves are too small to test.
constexpr uint64_t kPessimismMinRows = 64;
// Columns times rows below which the columns are scored on the calling
// thread: a task must cover a few hundred thousand row visits to pay.
constexpr uint64_t kParallelMinWork = uint64_t(1) << 18;

struct BinSums {
    double g = 0.0;
    double h = 0.0;
};

// sum over bins with H > 1e-12 of G^2 / (lambda + H), minus G^2 / (lambda + H) of the total.
double split_gain_of_bins(std::span<const BinSums> bins, BinSums total, double lambda) {
    double s = 0.0;
    for (const BinSums& b : bins)
        if (b.h > 1e-12) s += b.g * b.g / (lambda + b.h);
    return s - total.g * total.g / (lambda + total.h);
}

// A gain that is not a finite positive number counts as none.
double positive_or_zero(double s) { return (std::isfinite(s) && s > 0.0) ? s : 0.0; }

}  // namespace

uint32_t pressure_half(uint64_t row, uint64_t feature) {
    uint64_t z = (row * 0xD6E8FD9D50D51735ull) ^ (feature * 0x9E3779B97F4A7C15ull);
    return static_cast<uint32_t>((z ^ (z >> 33)) & 1u);
}

double feature_pressure(const BinnedData& data, uint64_t f, std::span<const double> grad,
                        std::span<const double> hess, double pessimism, double lambda) {
    const uint64_t n = data.n_rows;
    if (f >= data.n_features || n == 0) return 0.0;
    if (grad.size() < n || hess.size() < n || data.bin_indices.size() < (f + 1) * n)
        throw std::out_of_range("feature_pressure: gradients or bins shorter than the rows");
    const double lam = std::isnan(lambda) ? 1e-12 : std::max(lambda, 1e-12);
    const uint16_t* column = data.bin_indices.data() + f * n;

    // Per bin: all rows, then half 0 and half 1.
    // Sized for the column's edges up front; a bin past them (a category
    // overflow bin) grows the arrays once.
    std::size_t size = std::min<std::size_t>(
        f < data.bin_edges.size() ? data.bin_edges[f].size() + 1 : 1, kLargestPressureBin + 1);
    std::vector<BinSums> all(size), half[2] = {std::vector<BinSums>(size), std::vector<BinSums>(size)};
    BinSums total, half_total[2];
    std::size_t n_bins = 0;  // the largest bin seen plus one
    for (uint64_t i = 0; i < n; ++i) {
        const uint16_t b = column[i];
        if (b == MISSING_BIN || b > kLargestPressureBin) continue;
        if (b >= size) {
            size = std::size_t(b) + 1;
            all.resize(size);
            half[0].resize(size);
            half[1].resize(size);
        }
        n_bins = std::max<std::size_t>(n_bins, std::size_t(b) + 1);
        const double g = grad[i];
        const double h = std::isnan(hess[i]) ? 1e-12 : std::max(hess[i], 1e-12);
        const uint32_t k = pressure_half(i, f);
        all[b].g += g;
        all[b].h += h;
        total.g += g;
        total.h += h;
        half[k][b].g += g;
        half[k][b].h += h;
        half_total[k].g += g;
        half_total[k].h += h;
    }
    all.resize(n_bins);
    half[0].resize(n_bins);
    half[1].resize(n_bins);
    if (total.h <= 1e-12 || n_bins < 2) return 0.0;
    const double s = split_gain_of_bins(all, total, lam);
    if (!(std::isfinite(s) && s > 0.0)) return 0.0;
    if (!(pessimism > 0.0) || n < kPessimismMinRows || half_total[0].h <= 1e-12 ||
        half_total[1].h <= 1e-12)
        return s;

    const double s0 = positive_or_zero(split_gain_of_bins(half[0], half_total[0], lam));
    const double s1 = positive_or_zero(split_gain_of_bins(half[1], half_total[1], lam));
    const double m = 2.0 * std::min(s0, s1);
    const double p = std::min(pessimism, 0.5);
    if (m <= 0.0) return (1.0 - p) * s;
    // A gain that only one half shows is discounted more for columns with
    // many bins, where a chance split is easier to find.
    const double q = std::min(m / (s + 1e-12), 1.0);
    const double l = std::max(std::log(double(n_bins)), 1.0);
    const double factor = std::clamp(1.0 - p * l * (1.0 - q), 0.35, 1.0);
    return std::min(s, m) * factor;
}

std::vector<double> feature_pressures(const BinnedData& data, std::span<const double> grad,
                                      std::span<const double> hess, double pessimism,
                                      double lambda) {
    const uint64_t n_features = data.n_features;
    auto one = [&](std::size_t f) { return feature_pressure(data, f, grad, hess, pessimism, lambda); };
    if (n_features * data.n_rows < kParallelMinWork || n_features < 2) {
        std::vector<double> out(n_features);
        for (uint64_t f = 0; f < n_features; ++f) out[f] = one(f);
        return out;
    }
    return platform::parallel_collect(n_features, one);
}

}  // namespace korvane
