#include "grow/node_steps.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "grow/poisson_leaf_value.hpp"
#include "grow/word_swaps.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Row ids per task of the id check: half a megabyte of ids. A list of at
// most one such chunk (a 200k-row tree's, nearly) is checked inline.
constexpr std::size_t CHECK_CHUNK_ROWS = 131072;
// Below this many rows copy_rows_with_sums runs inline: a second thread
// saves less than it costs to wake.
constexpr std::size_t SIDE_BY_SIDE_MIN_ROWS = 131072;
// Row ids per task of the root's copy beside its sums.
constexpr std::size_t COPY_CHUNK_ROWS = 65536;
// Words of sides the swap sweep finds before making their swaps: 512 rows,
// so that a call of swap_words covers several words.
constexpr std::size_t SWEEP_WORDS = 8;

// Copies rows [lo, hi) to copy; returns 0 when each equals its position
// and raises `largest` to the largest.
uint32_t copy_listing(const uint32_t* rows, std::size_t lo, std::size_t hi, uint32_t* copy, uint32_t& largest) {
    uint32_t differ = 0, most = largest;
    for (std::size_t i = lo; i < hi; ++i) {
        copy[i] = rows[i];
        most = std::max(most, rows[i]);
        differ |= rows[i] ^ uint32_t(i);
    }
    largest = most;
    return differ;
}

// One array's half of node_sums: the same four partial sums, combined as
// (s0 + s1) + (s2 + s3), then the tail.
double interleaved_sum(std::span<const double> values, std::span<const uint32_t> rows, std::size_t limit) {
    const std::size_t n = rows.size();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
        if (std::max({r0, r1, r2, r3}) >= limit) throw std::logic_error("grower: row id outside the data");
        s0 += values[r0];
        s1 += values[r1];
        s2 += values[r2];
        s3 += values[r3];
    }
    double s = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) {
        if (rows[i] >= limit) throw std::logic_error("grower: row id outside the data");
        s += values[rows[i]];
    }
    return s;
}

}  // namespace

double node_value(double G, double H, uint64_t n, double lambda, double l1, bool poisson) {
    const double nn = static_cast<double>(std::max<uint64_t>(n, 1));
    const double ridge = lambda + lambda / std::sqrt(nn);
    const double v = -threshold_grad(G, l1) / (H + ridge);
    return poisson ? poisson_leaf_value(v, G, H, ridge, l1) : v;
}

double floored_min_child_weight(double min_child_weight) {
    return std::isnan(min_child_weight) ? MIN_CHILD_WEIGHT_FLOOR : std::max(min_child_weight, MIN_CHILD_WEIGHT_FLOOR);
}

std::vector<uint64_t> masked_features(const BinnedData& data, std::span<const uint8_t> mask) {
    if (mask.size() < data.n_features)
        throw std::logic_error("grower: feature mask shorter than the feature count");
    std::vector<uint64_t> out;
    for (uint64_t f = 0; f < data.n_features; ++f)
        if (mask[f] == 1) out.push_back(f);
    return out;
}

uint64_t largest_slot_count(const BinnedData& data) {
    uint64_t m = 1;
    for (uint64_t f = 0; f < data.n_features; ++f) m = std::max(m, feature_slot_count(data, f));
    return m;
}

uint64_t level_sample_size(double colsample_bylevel, std::size_t n_candidates) {
    if (std::isnan(colsample_bylevel) || colsample_bylevel >= 1.0) return 0;
    const double t = colsample_bylevel * static_cast<double>(n_candidates);
    return std::max<uint64_t>(1, t > 0.0 ? static_cast<uint64_t>(t) : 0);
}

namespace {

// The sides of rows [base, base + count) of `r`, count <= 64, as bits: 8 a
// byte with constant shifts for a whole word.
template <class GoesLeft>
inline uint64_t side_word(const uint32_t* r, std::size_t base, std::size_t count, GoesLeft& goes_left) {
    auto side = [&](std::size_t i) { return uint64_t(goes_left(r[i]) ? 1 : 0); };
    uint64_t bits = 0;
    if (count == 64) {
        for (std::size_t k = base; k < base + 64; k += 8) {
            const uint64_t byte = side(k) | side(k + 1) << 1 | side(k + 2) << 2 | side(k + 3) << 3 |
                                  side(k + 4) << 4 | side(k + 5) << 5 | side(k + 6) << 6 | side(k + 7) << 7;
            bits |= byte << (k - base);
        }
        return bits;
    }
    for (std::size_t k = base; k < base + count; ++k) bits |= side(k) << (k - base);
    return bits;
}

// Calls f with the row test of split w: the plain numeric test inline (one
// column, one comparison), the general router otherwise.
template <class F>
decltype(auto) with_row_test(const SplitCandidate& w, const BinnedData& data, F&& f) {
    if (!w.is_oblique_split && !w.is_cat_pair_split && !w.is_cat_split) {
        const uint16_t* column = data.bin_indices.data() + w.feature * data.n_rows;
        const uint64_t bin = w.bin;
        const uint32_t missing_left = w.missing_goes_left ? 1 : 0;
        return f([=](uint32_t r) {
            const uint16_t b = column[r];
            return b == MISSING_BIN ? missing_left : uint32_t(b <= bin);
        });
    }
    return f([&](uint32_t r) { return uint32_t(split_goes_left(w, data, r)); });
}

// The swap sweep: each row that goes left swaps with the front of the
// right block, which then moves up one. The sides of SWEEP_WORDS words of
// rows are found first, as bits, and then only the left rows swap
// (swap_words): a row's side is a coin flip that no predictor learns, so a
// branch per row would miss half the time. Finding
// the sides ahead changes nothing: the swaps of a row touch only positions
// up to its own, so a later row is still where it was when its side is
// read. Measured on one core at 1,000,000 rows: about 1.0 ms at the root
// against 1.5 ms for the row-by-row swap by selects, and 5.4-7 ms against
// 6.5-11 ms five levels down, where the bins' reads miss the cache (the
// short loop of the sides keeps more of them in flight).
template <class GoesLeft>
uint64_t swap_sweep(std::span<uint32_t> rows, GoesLeft goes_left) {
    uint32_t* r = rows.data();
    const std::size_t n = rows.size();
    std::size_t m = 0;
    uint64_t bits[SWEEP_WORDS];
    for (std::size_t lo = 0; lo < n; lo += 64 * SWEEP_WORDS) {
        const std::size_t hi = std::min(n, lo + 64 * SWEEP_WORDS);
        for (std::size_t base = lo; base < hi; base += 64)
            bits[(base - lo) / 64] = side_word(r, base, std::min<std::size_t>(64, n - base), goes_left);
        m = swap_words(r, m, lo, hi, bits, n);
    }
    return m;
}

}  // namespace

uint64_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& w, const BinnedData& data) {
    return with_row_test(w, data, [&](auto goes_left) { return swap_sweep(rows, goes_left); });
}

void split_sides(std::span<const uint32_t> rows, const SplitCandidate& w, const BinnedData& data,
                 uint64_t* bits) {
    with_row_test(w, data, [&](auto goes_left) {
        const std::size_t n = rows.size();
        for (std::size_t base = 0; base < n; base += 64)
            bits[base / 64] = side_word(rows.data(), base, std::min<std::size_t>(64, n - base), goes_left);
    });
}

uint64_t swap_by_sides(std::span<uint32_t> rows, const uint64_t* bits) {
    return swap_by_sides_range(rows, bits, 0, rows.size(), 0);
}

uint64_t swap_by_sides_range(std::span<uint32_t> rows, const uint64_t* bits, uint64_t begin, uint64_t end,
                             uint64_t front, uint64_t claim_end) {
    return swap_words(rows.data(), front, begin, end, bits + begin / 64, std::max(end, claim_end));
}

void check_row_ids(std::span<const uint32_t> rows, std::span<const double> grad,
                   std::span<const double> hess, const BinnedData& data) {
    const uint64_t limit = std::min({grad.size(), hess.size(), data.n_rows});
    if (rows.empty()) return;
    // The largest id against the limit: a max reduction vectorises, where a
    // test per id with an early exit does not.
    const uint32_t largest = platform::parallel_reduce<uint32_t>(
        rows.size(), CHECK_CHUNK_ROWS, 0,
        [&](std::size_t lo, std::size_t hi) {
            uint32_t m = 0;
            for (std::size_t i = lo; i < hi; ++i) m = std::max(m, rows[i]);
            return m;
        },
        [](uint32_t a, uint32_t b) { return std::max(a, b); });
    if (largest >= limit) throw std::logic_error("grower: row id outside the data");
}

bool copy_runs_side_by_side(std::size_t n) {
    return n >= SIDE_BY_SIDE_MIN_ROWS && platform::current_threads() >= 2;
}

RootSumTasks::RootSumTasks(std::span<const double> grad, std::span<const double> hess,
                           std::span<const uint32_t> rows, uint64_t data_rows, std::span<uint32_t> copy)
    : grad_(grad), hess_(hess), rows_(rows), copy_(copy),
      limit_(std::min<uint64_t>({grad.size(), hess.size(), data_rows})) {
    if (copy.size() != rows.size()) throw std::logic_error("grower: row copy of another length");
}

std::size_t RootSumTasks::count() const { return 2 + (rows_.size() + COPY_CHUNK_ROWS - 1) / COPY_CHUNK_ROWS; }

void RootSumTasks::run(std::size_t task) {
    if (task == 0) {
        G_ = interleaved_sum(grad_, rows_, limit_);
    } else if (task == 1) {
        H_ = interleaved_sum(hess_, rows_, limit_);
    } else {
        const std::size_t lo = (task - 2) * COPY_CHUNK_ROWS;
        const std::size_t hi = std::min(lo + COPY_CHUNK_ROWS, rows_.size());
        uint32_t largest = 0;  // the sums check the ids
        differ_.fetch_or(copy_listing(rows_.data(), lo, hi, copy_.data(), largest), std::memory_order_relaxed);
    }
}

CopiedRows RootSumTasks::result() const {
    return CopiedRows{G_, H_, differ_.load(std::memory_order_relaxed) == 0};
}

CopiedRows copy_rows_with_sums(std::span<const double> grad, std::span<const double> hess,
                               std::span<const uint32_t> rows, uint64_t data_rows, std::span<uint32_t> copy) {
    if (copy.size() != rows.size()) throw std::logic_error("grower: row copy of another length");
    if (!copy_runs_side_by_side(rows.size())) {
        // One pass copies, checks and compares (a max and an or reduction
        // vectorise), then node_sums's own.
        const std::size_t limit = std::min<uint64_t>({grad.size(), hess.size(), data_rows});
        uint32_t largest = 0;
        const uint32_t differ = copy_listing(rows.data(), 0, rows.size(), copy.data(), largest);
        if (!rows.empty() && largest >= limit) throw std::logic_error("grower: row id outside the data");
        const auto [G, H] = node_sums(grad, hess, rows);
        return CopiedRows{G, H, differ == 0};
    }
    // The two sums first, the longest tasks; the copy in chunks after them.
    RootSumTasks tasks(grad, hess, rows, data_rows, copy);
    const std::size_t n = tasks.count();
    platform::parallel_for_capped(0, n, 1, n, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) tasks.run(t);
    });
    return tasks.result();
}

}  // namespace korvane
