/*
 * Turns the sampling settings into a byte mask holding 1 for each column a tree may use. A round
 * and tree number become a view turn, the turn picks a view, and without usable views the draw
 * runs over all columns instead. The paths take different numbers of draws from the caller's
 * generator, so both the settings and the order of calls affect what later trees get.
 */
#include "boost/column_samplers.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "numeric/descending_order.hpp"

namespace korvane {

namespace {

// k = min(n, max(1, floor(c * n))).
uint64_t sample_count(double c, uint64_t n) {
    // For n = 7, c = 0.5 gives floor(3.5) = 3, and c = 0.05 gives 0, raised to 1. The outer min
    // keeps n = 0 at 0.
    return std::min(n, std::max<uint64_t>(1, saturating_floor_u64(c * double(n))));
}

}  // namespace

ColumnSampling column_sampling(const KorvaneModel& m) {
    return ColumnSampling{m.colsample_bytree, m.diversity_penalty, m.feature_usage_ema,
                          m.feature_view_groups, m.n_trees_per_round};
}

std::vector<uint8_t> sample_columns_weighted(const ColumnSampling& s, platform::Rng& rng, uint64_t n) {
    const double c = s.colsample_bytree;
    std::vector<uint8_t> mask(n, 0);
    if (c >= 1.0 && !(s.diversity_penalty > 0.0)) {
        std::fill(mask.begin(), mask.end(), 1);
        return mask;
    }
    // With c >= 1 and a positive penalty all columns are kept, yet the code below still advances
    // the generator.
    const uint64_t k = c >= 1.0 ? n : sample_count(c, n);
    if (s.diversity_penalty > 0.0 && s.usage.size() == n) {
        // The small start value avoids a division by zero while no column has been used.
        double top = 1e-9;
        for (double u : s.usage)
            if (!std::isnan(u)) top = std::max(top, u);
        // Gumbel key -ln(-ln u) minus the usage penalty: the top k keys are a
        // weighted draw without replacement.
        std::vector<double> key(n);
        for (uint64_t f = 0; f < n; ++f) {
            const double u = rng.next_f64();
            // The floor on u keeps the inner logarithm finite when the draw is 0. Usage is taken
            // relative to the largest: at penalty 2, a column used half as much as the top one
            // loses 1.0 from its key.
            key[f] = -std::log(-std::log(std::max(u, 1e-15))) - s.diversity_penalty * s.usage[f] / top;
        }
        const std::vector<uint32_t> order = descending_order(key);
        for (uint64_t i = 0; i < k; ++i) mask[order[i]] = 1;
        return mask;
    }
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    if (n > 1) rng.shuffle(std::span<uint64_t>(order));
    for (uint64_t i = 0; i < k; ++i) mask[order[i]] = 1;
    return mask;
}

std::vector<uint8_t> sample_features_for_round(const ColumnSampling& s, platform::Rng& rng,
                                               uint64_t n, uint64_t round, uint64_t tree) {
    const uint64_t per_round = std::max<uint64_t>(1, s.n_trees_per_round);
    // With 3 trees per round, tree 1 of round 2 takes turn 7, which among 4 views is view 4.
    return sample_features_at_view_turn(s, rng, n, per_round * round + tree);
}

std::vector<uint8_t> sample_features_at_view_turn(const ColumnSampling& s, platform::Rng& rng, uint64_t n,
                                                  uint64_t turn) {
    const auto& groups = s.view_groups;
    const uint32_t n_views = groups.empty() ? 0 : *std::max_element(groups.begin(), groups.end());
    if (groups.size() != n || n == 0 || n_views == 0) return sample_columns_weighted(s, rng, n);

    const uint64_t g = turn % n_views + 1;
    std::vector<uint64_t> shared, view;
    for (uint64_t f = 0; f < n; ++f) {
        if (groups[f] == 0) shared.push_back(f);
        if (groups[f] == g) view.push_back(f);
    }
    // The view count is the largest group number, so a number that no column carries leaves its
    // view empty.
    if (view.empty()) return sample_columns_weighted(s, rng, n);

    std::vector<uint64_t> candidates = shared;
    candidates.insert(candidates.end(), view.begin(), view.end());
    const uint64_t m = candidates.size();
    std::vector<uint8_t> mask(n, 0);
    uint64_t k = m;
    if (!(s.colsample_bytree >= 1.0)) {
        k = sample_count(s.colsample_bytree, m);
        if (m >= 2) rng.shuffle(std::span<uint64_t>(candidates));
    }
    bool has_shared = false, has_view = false;
    for (uint64_t i = 0; i < k; ++i) {
        mask[candidates[i]] = 1;
        (groups[candidates[i]] == 0 ? has_shared : has_view) = true;
    }
    // Every tree sees some shared column and some column of its view.
    if (!has_shared && !shared.empty()) mask[shared[rng.uniform_below(shared.size())]] = 1;
    // The added column comes on top of the k drawn ones, so the mask can hold k + 1. Since k is at
    // least 1, at most one of the two additions happens.
    if (!has_view) mask[view[rng.uniform_below(view.size())]] = 1;
    return mask;
}

}  // namespace korvane
