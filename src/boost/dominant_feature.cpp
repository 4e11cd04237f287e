/*
 * Turns per-column pressures into at most one winning column. pick_main_effect_feature labels each
 * pressure with its column index and hands the pairs to select_dominant_feature, which filters and
 * ranks them, then gives up at the first test that fails.
 */
#include "boost/dominant_feature.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/descending_order.hpp"
#include "split/feature_pressure.hpp"

namespace korvane {

std::optional<uint64_t> select_dominant_feature(std::vector<PressurePair> pairs, bool exclude,
                                                uint64_t excluded, double threshold) {
    std::erase_if(pairs, [&](const PressurePair& p) {
        return !(std::isfinite(p.second) && p.second > 0.0) || (exclude && p.first == excluded);
    });
    if (pairs.empty()) return std::nullopt;
    // Equal pressures rank by feature, whatever order the caller listed them in.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const PressurePair& a, const PressurePair& b) { return a.first < b.first; });
    // Built after the filter and the sort, so index i means the same feature in pressures and in
    // pairs.
    std::vector<double> pressures(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) pressures[i] = pairs[i].second;
    const std::vector<uint32_t> order = descending_order(pressures);

    double s = 0.0;
    for (double p : pressures) s += p;
    // Finite pressures can still add up to infinity, which would make every share 0.
    if (s <= 1e-12 || std::isinf(s)) return std::nullopt;
    const double top = pressures[order[0]];
    // std::max would pass a NaN threshold through, and the comparison below would then let any top
    // pressure in; NaN counts as 0 instead.
    const double floor = std::isnan(threshold) ? 0.0 : std::max(threshold, 0.0);
    if (top <= floor + 1e-12) return std::nullopt;
    // The added 1e-12 keeps the ratio defined when a single pair is left.
    const double second = (order.size() > 1 ? pressures[order[1]] : 0.0) + 1e-12;
    const double ratio = top / second;
    const double share = top / s;
    // A feature among few must hold a larger share to count as dominant.
    const double need = std::clamp(2.0 / double(pairs.size()), 0.045, 0.22);
    // Pressures 5, 4, 1 give share 0.5 against a need of 0.22, so the ratio 1.25 is enough. One
    // pressure of 1.8 among nineteen of 1 has share 0.087 against a need of 0.1, and passes only
    // because 1.8 reaches 1.75.
    const bool dominant = share >= need ? ratio >= 1.03 : ratio >= 1.75;
    if (!dominant) return std::nullopt;
    return pairs[order[0]].first;
}

std::optional<uint64_t> pick_main_effect_feature(const BinnedData& data, std::span<const double> grad,
                                                 std::span<const double> hess, bool exclude,
                                                 uint64_t excluded, double threshold,
                                                 double pessimism, double lambda) {
    const std::vector<double> p = feature_pressures(data, grad, hess, pessimism, lambda);
    std::vector<PressurePair> pairs(p.size());
    for (std::size_t f = 0; f < p.size(); ++f) pairs[f] = {f, p[f]};
    return select_dominant_feature(std::move(pairs), exclude, excluded, threshold);
}

}  // namespace korvane
