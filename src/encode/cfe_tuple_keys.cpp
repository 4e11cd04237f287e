/*
 * Reduces the chosen columns of each row to one signed 64-bit key by chaining rounded values
 * through a hash in tuple order. Keys come either straight from the doubles in cfe_tuple_keys, or
 * from pack_tuple_columns, which rounds and mixes each needed value once, followed by cfe_row_keys
 * per tuple. Both routes share mix_value, chain_key and finish_key, and must keep doing so for
 * their keys to agree. With packed rows, pass the renumbered tuples, not the original ones.
 */
#include "encode/cfe_tuple_keys.hpp"

#include <algorithm>
#include <cmath>

#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

constexpr uint64_t KEY_SEED = 0x517CC1B7u;
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
// Rows per packing task; fixed, so the chunks never depend on the pool.
constexpr std::size_t PACK_CHUNK_ROWS = 16384;

// A finite value's share of a tuple key: its rounded value times GOLDEN.
inline uint64_t mix_value(double v) { return static_cast<uint64_t>(cfe_round_value(v)) * GOLDEN; }

// The tuple hash after one more column's mixed value (from KEY_SEED).
inline uint64_t chain_key(uint64_t h, uint64_t mixed) { return platform::splitmix64_finalize(mixed ^ h); }

// The key of a row's tuple hash: non-negative, or CFE_MISSING_KEY when a
// value of the tuple is not finite.
inline int64_t finish_key(uint64_t h, bool finite) { return finite ? static_cast<int64_t>(h >> 1) : CFE_MISSING_KEY; }

}  // namespace

int64_t cfe_round_value(double v) {
    const double q = std::round(v);  // halves away from zero
    // The bound is 2^63, which a double holds exactly, unlike the largest int64_t. Values at or
    // beyond it must be caught here because casting them would be undefined. Below it, 2.5 gives 3
    // and -2.5 gives -3.
    if (q >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (q <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

std::vector<int64_t> cfe_tuple_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    std::span<const uint64_t> tuple) {
    std::vector<int64_t> keys(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        const double* row = x.data() + r * n_cols;
        // An empty tuple leaves the seed as it is, so all rows then share the key KEY_SEED >> 1.
        uint64_t h = KEY_SEED;
        bool finite = true;
        for (uint64_t c : tuple) {
            const double v = row[c];
            if (!std::isfinite(v)) {
                finite = false;
                break;
            }
            h = chain_key(h, mix_value(v));
        }
        keys[r] = finish_key(h, finite);
    }
    return keys;
}

PackedTupleRows pack_tuple_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                   std::span<const std::vector<uint64_t>> tuples) {
    PackedTupleRows p;
    for (const auto& t : tuples) p.columns.insert(p.columns.end(), t.begin(), t.end());
    // Sorted and without duplicates, so that lower_bound below finds each column's packed index.
    // Tuples {7, 2} and {2, 5} give columns {2, 5, 7} and packed tuples {2, 0} and {0, 1}; the
    // order inside a tuple stays, as the hash depends on it.
    std::sort(p.columns.begin(), p.columns.end());
    p.columns.erase(std::unique(p.columns.begin(), p.columns.end()), p.columns.end());
    const uint64_t k = p.columns.size();
    for (const auto& t : tuples) {
        std::vector<uint64_t>& packed = p.tuples.emplace_back(t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            packed[i] = uint64_t(std::lower_bound(p.columns.begin(), p.columns.end(), t[i]) - p.columns.begin());
    }
    p.mixed.resize(n_rows * k);
    p.finite.resize(n_rows * k);
    // Each chunk writes only the slots of its own rows, so the tasks need no lock. The flags are
    // whole bytes for the same reason: neighbouring rows never share one.
    platform::parallel_for(0, n_rows, PACK_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
            for (uint64_t j = 0; j < k; ++j) {
                const double v = x[r * n_cols + p.columns[j]];
                const bool finite = std::isfinite(v);
                p.finite[r * k + j] = finite;
                // The 0 is only a filler: a finite value that rounds to 0 mixes to 0 as well, so
                // the flag alone tells them apart.
                p.mixed[r * k + j] = finite ? mix_value(v) : 0;
            }
    });
    return p;
}

std::vector<int64_t> cfe_row_keys(const CfeRows& rows, std::span<const uint64_t> tuple) {
    if (rows.mixed.empty()) return cfe_tuple_keys(rows.x, rows.n_rows, rows.n_cols, tuple);
    std::vector<int64_t> keys(rows.n_rows);
    // For packed rows n_cols is the packed width, and the tuple indexes packed columns.
    const uint64_t k = rows.n_cols;
    for (uint64_t r = 0; r < rows.n_rows; ++r) {
        const uint64_t* mixed = rows.mixed.data() + r * k;
        const uint8_t* finite = rows.finite.data() + r * k;
        uint64_t h = KEY_SEED;
        bool all_finite = true;
        for (uint64_t c : tuple) {
            // No early exit here: the hash of a row with a missing value is still computed, then
            // dropped by finish_key.
            all_finite &= finite[c] != 0;
            h = chain_key(h, mixed[c]);
        }
        keys[r] = finish_key(h, all_finite);
    }
    return keys;
}

}  // namespace korvane
