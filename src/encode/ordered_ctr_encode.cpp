#include "encode/ordered_ctr_encode.hpp"

#include "numeric/row_weights.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "encode/ctr_key_stats.hpp"

namespace korvane {

namespace {

// Five blocks leave each row about four fifths of the others; fewer rows
// make one block per row (and two for one row, the first empty).
uint64_t block_count(uint64_t n) { return std::min<uint64_t>(std::max<uint64_t>(n, 2), 5); }

// First position of block b of B over n positions: floor(b * n / B).
uint64_t block_start(uint64_t b, uint64_t n, uint64_t blocks) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(b) * n / blocks);
}

}  // namespace

OrderedCtrEncoding ordered_ctr_encode(std::span<const int64_t> keys, std::span<const double> targets,
                                      uint64_t n, uint64_t passes, platform::Rng& rng, double prior,
                                      double smooth, std::span<const double> weights) {
    std::vector<uint32_t> group;
    const CtrKeyStats full = build_ctr_key_stats(keys.first(n), targets.first(n), &group, weights);
    const double prior_weight = prior * smooth;
    OrderedCtrEncoding out;
    out.values.assign(n, 0.0);
    out.log_counts.assign(n, 0.0);

    // The block statistics live in arrays indexed by group; only the groups
    // a block touched are reset after it, so a pass costs O(n).
    // Block weights (row counts without weights: whole numbers add exactly).
    std::vector<double> block_n(full.size(), 0.0);
    std::vector<double> block_sum(full.size(), 0.0);
    std::vector<uint64_t> order(n);
    const uint64_t blocks = block_count(n);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        std::iota(order.begin(), order.end(), uint64_t{0});
        if (n >= 2) rng.shuffle(std::span<uint64_t>(order));
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t lo = block_start(b, n, blocks), hi = block_start(b + 1, n, blocks);
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t r = order[i];
                const double w = row_weight(weights, r);
                block_n[group[r]] += w;
                block_sum[group[r]] += weights.empty() ? targets[r] : (w == 0.0 ? 0.0 : w * targets[r]);
            }
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t r = order[i];
                const uint32_t g = group[r];
                const double fc = full.entries[g].weight;
                const double c = fc > block_n[g] ? fc - block_n[g] : 0.0;
                const double s = full.entries[g].sum - block_sum[g];
                out.values[r] += ctr_smoothed_mean(prior_weight, s, c, smooth);
                out.log_counts[r] += std::log1p(c);
            }
            for (uint64_t i = lo; i < hi; ++i) {
                block_n[group[order[i]]] = 0.0;
                block_sum[group[order[i]]] = 0.0;
            }
        }
    }
    if (passes != 1) {
        const double p = static_cast<double>(passes);
        for (double& v : out.values) v /= p;
        for (double& v : out.log_counts) v /= p;
    }
    for (std::size_t g = 0; g < full.size(); ++g) {
        const CtrKeyEntry& e = full.entries[g];
        out.value_map.emplace(full.keys[g], ctr_smoothed_mean(prior_weight, e.sum, e.weight, smooth));
        out.count_map.emplace(full.keys[g], std::log1p(e.weight));
    }
    return out;
}

}  // namespace korvane
