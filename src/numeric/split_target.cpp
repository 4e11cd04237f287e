#include "numeric/split_target.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "numeric/row_weights.hpp"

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

// Weighted centred mid-ranks: a tie group's value is the weight of the rows
// below it plus half its own, less half the total, so that unit weights
// give centred_ranks and the weighted ranks sum to zero. Rows of weight 0
// take no part and get 0.
std::vector<double> weighted_centred_ranks(std::span<const double> values, std::span<const double> weights) {
    std::vector<std::size_t> order;
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (const double w = row_weight(weights, i); w > 0.0) order.push_back(i), total += w;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        double a = values[i], b = values[j];
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    std::vector<double> ranks(values.size(), 0.0);
    double below = 0.0;
    for (std::size_t i = 0; i < order.size();) {
        const double first = values[order[i]];
        std::size_t j = i;
        double group = row_weight(weights, order[i]);
        while (j + 1 < order.size() && std::fabs(values[order[j + 1]] - first) < 1e-12)
            group += row_weight(weights, order[++j]);
        const double rank = below + 0.5 * group - 0.5 * total;
        for (std::size_t p = i; p <= j; ++p) ranks[order[p]] = rank;
        below += group;
        i = j + 1;
    }
    return ranks;
}

}  // namespace

std::optional<std::pair<std::vector<double>, std::vector<double>>> split_target_transform(
    std::span<const double> values, std::string_view criterion, std::span<const double> weights) {
    if (values.empty()) return std::nullopt;
    std::vector<double> transformed;
    if (criterion == "sign")
        transformed = signs(values);
    else if (criterion == "rank")
        transformed = weights.empty() ? centred_ranks(values) : weighted_centred_ranks(values, weights);
    else
        return std::nullopt;
    std::vector<double> hessians(values.size(), 1.0);
    if (!weights.empty())
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double w = row_weight(weights, i);
            transformed[i] = w == 0.0 ? 0.0 : w * transformed[i];
            hessians[i] = w;
        }
    return std::make_pair(std::move(transformed), std::move(hessians));
}

}  // namespace korvane
