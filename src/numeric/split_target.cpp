#include "numeric/split_target.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace korvane {

namespace {

std::vector<double> signs(std::span<const double> values) {
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        out[i] = v > 1e-12 ? 1.0 : v < -1e-12 ? -1.0 : 0.0;  // NaN gives 0
    }
    return out;
}

// Centred average ranks: values within 1e-12 of a group's first value
// share the group's mean rank; ranks sum to zero.
std::vector<double> centred_ranks(std::span<const double> values) {
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaNs go last, so the order is a strict weak ordering; they never tie.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        double a = values[i], b = values[j];
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    std::vector<double> ranks(n);
    const double centre = (static_cast<double>(n) + 1.0) / 2.0;
    for (std::size_t i = 0; i < n;) {
        const double first = values[order[i]];
        std::size_t j = i;
        while (j + 1 < n && std::fabs(values[order[j + 1]] - first) < 1e-12) ++j;
        const double rank = static_cast<double>(i + j) / 2.0 + 1.0;
        for (std::size_t p = i; p <= j; ++p) ranks[order[p]] = rank - centre;
        i = j + 1;
    }
    return ranks;
}

}  // namespace

std::optional<std::pair<std::vector<double>, std::vector<double>>> split_target_transform(
    std::span<const double> values, std::string_view criterion) {
    if (values.empty()) return std::nullopt;
    std::vector<double> transformed;
    if (criterion == "sign")
        transformed = signs(values);
    else if (criterion == "rank")
        transformed = centred_ranks(values);
    else
        return std::nullopt;
    return std::make_pair(std::move(transformed), std::vector<double>(values.size(), 1.0));
}

}  // namespace korvane
