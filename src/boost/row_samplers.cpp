/*
 * Draws the row indices that trees are grown on, from all rows or from a given list.
 * sample_rows_for_round either cuts windows out of one shuffled permutation or calls
 * sample_row_indices once per tree, while subsample_index_list samples a caller's own list. The
 * generator is the state they share: each draw advances it, so adding, dropping or reordering a
 * draw changes the samples that follow under the same seed.
 */
#include "boost/row_samplers.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "numeric/descending_order.hpp"

namespace korvane {

namespace {

// The first k entries of a partial Fisher-Yates shuffle of `items`
// (i = 0 .. k-1, j uniform in [i, n)); the list is cut to k.
template <class T>
void partial_shuffle_prefix(std::vector<T>& items, uint64_t k, platform::Rng& rng) {
    rng.partial_shuffle(std::span<T>(items), k);
    items.resize(k);
}

}  // namespace

RowSampling row_sampling(const KorvaneModel& m) {
    return RowSampling{m.use_bootstrap, m.subsample_rate, m.antithetic_subtrees};
}

std::vector<uint32_t> sample_row_indices(bool bootstrap, platform::Rng& rng, uint64_t n, double rate) {
    // The floor can reach zero: n = 3 at rate 0.3 gives 0.9, so k = 0 and the sample is empty.
    uint64_t k = saturating_floor_u64(rate * double(n));
    if (k >= n && !bootstrap) {
        std::vector<uint32_t> all(n);
        std::iota(all.begin(), all.end(), 0u);
        return all;
    }
    if (bootstrap) {
        // A rate above 1 still draws no more than n rows, and with n = 0 the loop never draws from
        // an empty range.
        k = std::min(k, n);
        std::vector<uint32_t> out(k);
        for (uint32_t& r : out) r = static_cast<uint32_t>(rng.uniform_below(n));
        return out;
    }
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0u);
    partial_shuffle_prefix(rows, k, rng);
    return rows;
}

std::vector<std::vector<uint32_t>> antithetic_windows(platform::Rng& rng, std::vector<uint32_t> perm,
                                                      uint64_t count, double rate) {
    const uint64_t m = perm.size();
    std::vector<std::vector<uint32_t>> out(count);
    if (m == 0) return out;
    if (m > 1) rng.shuffle(std::span<uint32_t>(perm));
    // With m = 10, count = 4 and rate = 0.5, k is 5 and the starts are 0, 2, 5 and 7; the last
    // window takes positions 7, 8, 9, 0, 1. The inner max keeps the upper bound at 1 when m = 1,
    // since clamp needs its bounds in order.
    const uint64_t k = std::clamp<uint64_t>(saturating_floor_u64(rate * double(m)), 1, std::max<uint64_t>(1, m - 1));
    for (uint64_t j = 0; j < count; ++j) {
        // Window start floor(m * j / count), in 128 bits so the product cannot wrap.
        const uint64_t start = static_cast<uint64_t>((unsigned __int128)m * j / count);
        out[j].resize(k);
        for (uint64_t i = 0; i < k; ++i) out[j][i] = perm[(start + i) % m];
    }
    return out;
}

std::vector<std::vector<uint32_t>> sample_rows_for_round(const RowSampling& s, platform::Rng& rng,
                                                         uint64_t n_rows, uint64_t count) {
    std::vector<std::vector<uint32_t>> out;
    if (count < 2) {
        out.push_back(sample_row_indices(s.bootstrap, rng, n_rows, s.rate));
        return out;
    }
    if (s.antithetic && !s.bootstrap && s.rate > 0.0 && s.rate < 1.0 && n_rows > 0) {
        std::vector<uint32_t> perm(n_rows);
        std::iota(perm.begin(), perm.end(), 0u);
        return antithetic_windows(rng, std::move(perm), count, s.rate);
    }
    out.reserve(count);
    for (uint64_t j = 0; j < count; ++j)
        out.push_back(sample_row_indices(s.bootstrap, rng, n_rows, s.rate));
    return out;
}

std::vector<uint32_t> subsample_index_list(bool bootstrap, platform::Rng& rng,
                                           std::span<const uint32_t> rows, double rate) {
    const uint64_t m = rows.size();
    if (m == 0) return {};
    // Unlike sample_row_indices, a nonempty list gives at least one row: m = 3 at rate 0.2 floors
    // to 0 and is raised to 1.
    const uint64_t k = std::max<uint64_t>(1, saturating_floor_u64(rate * double(m)));
    const uint64_t c = std::min(m, k);
    if (k >= m && !bootstrap) return std::vector<uint32_t>(rows.begin(), rows.end());
    if (bootstrap) {
        std::vector<uint32_t> out(c);
        for (uint32_t& r : out) r = rows[rng.uniform_below(m)];
        return out;
    }
    std::vector<uint32_t> copy(rows.begin(), rows.end());
    partial_shuffle_prefix(copy, c, rng);
    return copy;
}

}  // namespace korvane
