/*
 * Computes the value of one derived feature from one row of raw columns. std::visit selects the
 * formula by the definition's type, column() fetches the inputs with a bounds check, and the
 * category types look up their tables through level_value. A NaN input gives NaN in each formula,
 * while infinities go through the arithmetic.
 */
#include "data/virtual_feature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double column(std::span<const double> row, uint32_t c) {
    if (c >= row.size()) throw std::out_of_range("virtual feature reads a column past the row");
    return row[c];
}

// -1 at or below the threshold, +1 above it.
double walsh_sign(double x, double t) { return x <= t ? -1.0 : 1.0; }

// Level lookup: the halving search over strictly ascending levels; the hit
// must be exact and have an entry in `values`.
const double* level_value(const std::vector<double>& levels, const std::vector<double>& values,
                          double v) {
    // The search below reads levels[base] even at its end, so an empty table has to leave here.
    if (levels.empty()) return nullptr;
    std::size_t base = 0, size = levels.size();
    // If any level is at or below v, the last such level stays within the `size` entries from
    // base. For levels 10, 20, 30, 40, 50 and v = 30, base moves to 2 at once and stays there
    // while size shrinks 5, 3, 2, 1.
    while (size > 1) {
        std::size_t half = size / 2;
        if (levels[base + half] <= v) base += half;
        size -= half;
    }
    // The search also stops somewhere for absent values: 35 ends at 30 and 5 ends at 10, and the
    // equality test rejects both. The pointer returned refers into the definition's own table, so
    // it must not outlive it.
    if (levels[base] == v && base < values.size()) return &values[base];
    return nullptr;
}

}  // namespace

double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row) {
    return std::visit(
        [&](const auto& d) -> double {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, vf::Identity>) {
                return column(row, d.i);
            } else if constexpr (std::is_same_v<T, vf::Ratio>) {
                double a = column(row, d.i), b = column(row, d.j);
                if (std::isnan(a) || std::isnan(b)) return kNaN;
                // The sign of b is dropped: a = 6, b = -2 and a floor of 1 give 2. With b = 0 the
                // divisor is the floor itself.
                return a / (d.eps_floor + std::fabs(b));
            } else if constexpr (std::is_same_v<T, vf::Diff>) {
                double a = column(row, d.i), b = column(row, d.j);
                if (std::isnan(a) || std::isnan(b)) return kNaN;
                return a - b;
            } else if constexpr (std::is_same_v<T, vf::Product>) {
                double a = column(row, d.i), b = column(row, d.j);
                if (std::isnan(a) || std::isnan(b)) return kNaN;
                return a * b;
            } else if constexpr (std::is_same_v<T, vf::HingePos>) {
                double a = column(row, d.i);
                if (std::isnan(a)) return kNaN;
                // With threshold 3 the value 5 gives 2 and 1 gives 0; HingeNeg mirrors this,
                // giving 0 and 2.
                return std::max(a - d.threshold, 0.0);
            } else if constexpr (std::is_same_v<T, vf::HingeNeg>) {
                double a = column(row, d.i);
                if (std::isnan(a)) return kNaN;
                return std::max(d.threshold - a, 0.0);
            } else if constexpr (std::is_same_v<T, vf::GatedAbove>) {
                double g = column(row, d.gate_i), v = column(row, d.value_j);
                // Needed because a NaN gate would compare false and yield 0. A NaN value gives NaN
                // even when the gate is closed.
                if (std::isnan(g) || std::isnan(v)) return kNaN;
                return g > d.threshold ? v : 0.0;
            } else if constexpr (std::is_same_v<T, vf::GatedBelow>) {
                double g = column(row, d.gate_i), v = column(row, d.value_j);
                if (std::isnan(g) || std::isnan(v)) return kNaN;
                // A gate exactly at the threshold passes here and not in GatedAbove, so for equal
                // thresholds just one of the two lets v through.
                return g <= d.threshold ? v : 0.0;
            } else if constexpr (std::is_same_v<T, vf::CatMeanBy> || std::is_same_v<T, vf::CatStdBy>) {
                // Only the category column is read; the numeric column names
                // what the table summarises.
                double c = column(row, d.cat_j);
                // NaN equals no level, so without this test a missing category would get the
                // default value of an unknown one.
                if (std::isnan(c)) return kNaN;
                const double* hit = level_value(d.levels, d.values, c);
                return hit ? *hit : d.default_value;
            } else if constexpr (std::is_same_v<T, vf::CatDevBy>) {
                double x = column(row, d.num_i), c = column(row, d.cat_j);
                if (std::isnan(x) || std::isnan(c)) return kNaN;
                const double* hit = level_value(d.levels, d.means, c);
                // For x = 12 in a category of mean 10 the result is 2; a category not in the table
                // is measured against default_mean.
                return x - (hit ? *hit : d.default_mean);
            } else if constexpr (std::is_same_v<T, vf::Log1p>) {
                double a = column(row, d.i);
                if (std::isnan(a)) return kNaN;
                // The floor keeps the logarithm's argument positive: a equal to the shift gives
                // log(1) = 0, and anything far below it gives log(1e-9), about -20.7.
                return std::log(std::max((a - d.shift) + 1.0, 1e-9));
            } else if constexpr (std::is_same_v<T, vf::SqrtAbs>) {
                double a = column(row, d.i);
                if (std::isnan(a)) return kNaN;
                return std::sqrt(std::fabs(a));
            } else if constexpr (std::is_same_v<T, vf::Square>) {
                double a = column(row, d.i);
                if (std::isnan(a)) return kNaN;
                return a * a;
            } else if constexpr (std::is_same_v<T, vf::Walsh2>) {
                double a = column(row, d.i), b = column(row, d.j);
                // NaN <= t is false, so walsh_sign would count a NaN input as above its threshold.
                if (std::isnan(a) || std::isnan(b)) return kNaN;
                // +1 when both inputs lie on the same side of their thresholds, -1 otherwise.
                return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j);
            } else {
                // A definition type added without its own branch stops the build here instead of
                // being evaluated as Walsh3.
                static_assert(std::is_same_v<T, vf::Walsh3>);
                double a = column(row, d.i), b = column(row, d.j), c = column(row, d.k);
                if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return kNaN;
                // The sign follows the count of inputs at or below their thresholds: none or two
                // give +1, one or three give -1.
                return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j) *
                       walsh_sign(c, d.threshold_k);
            }
        },
        def);
}

}  // namespace korvane
