/*
 * Builds one key per row from the chosen columns, after checking the arguments. A single column
 * keeps its converted value, several columns are either folded into a fixed number of bins or
 * hashed to 63 bits. The first failed check returns with error set and keys empty.
 */
#include "encode/hash_keys.hpp"

#include "platform/hash.hpp"

namespace korvane {

namespace {
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

// The weight depends on the position, so swapping two different values generally changes the key.
// Position 0 gets 1000003 + 2654435761 = 2655435764.
constexpr uint64_t modular_weight(std::size_t k) { return 1000003ull + (uint64_t(k) + 1) * 2654435761ull; }

int64_t reduce(uint64_t h, int64_t hash_bins) {
    // hash_bins must be positive. If h read as signed is -7 and hash_bins is 5, the remainder is
    // -2 and the result 3.
    int64_t r = int64_t(h) % hash_bins;  // truncated remainder of the signed value
    return r < 0 ? r + hash_bins : r;
}
}  // namespace

int64_t pcf_modular_tuple_key(std::span<const int64_t> values, int64_t hash_bins) {
    uint64_t h = 0;
    for (std::size_t k = 0; k < values.size(); ++k) h ^= modular_weight(k) * uint64_t(values[k]);
    return reduce(h, hash_bins);
}

int64_t pcf_full_tuple_key(std::span<const int64_t> values) {
    using platform::splitmix64_finalize;
    // a moves on by GOLDEN per value, so equal values at different positions are mixed
    // differently.
    uint64_t h = FNV_OFFSET, a = GOLDEN;
    for (int64_t v : values) {
        uint64_t z = splitmix64_finalize((a ^ uint64_t(v)) + GOLDEN);
        h = splitmix64_finalize((h ^ z) * FNV_PRIME + GOLDEN);
        a += GOLDEN;
    }
    // Clearing the top bit keeps the key non-negative.
    return int64_t(h & 0x7FFFFFFFFFFFFFFFull);
}

HashKeysResult pcf_hash_keys(const StridedMatrixF64& x, std::span<const uint64_t> cols,
                             int64_t hash_bins) {
    HashKeysResult result;
    if (cols.empty()) {
        result.error = "cols must not be empty";
        return result;
    }
    if (hash_bins < 0) {
        result.error = "hash_bins must be non-negative; use 0 for full tuple keys";
        return result;
    }
    for (uint64_t c : cols) {
        if (c >= x.cols) {
            result.error = "column " + std::to_string(c) + " outside n_features=" + std::to_string(x.cols);
            return result;
        }
    }
    std::vector<int64_t>& keys = result.keys;
    keys.resize(x.rows);
    const std::size_t m = cols.size();
    // hash_bins has no effect on a single column: its keys may be negative or larger than
    // hash_bins.
    if (m == 1) {
        const std::size_t c = cols[0];
        for (std::size_t r = 0; r < x.rows; ++r) keys[r] = pcf_key_value(x.at(r, c));
    } else if (hash_bins > 0) {
        // The products fold straight into h; no per-row scratch.
        for (std::size_t r = 0; r < x.rows; ++r) {
            // Must stay in step with pcf_modular_tuple_key, which gives the same key for the same
            // converted values.
            uint64_t h = 0;
            for (std::size_t k = 0; k < m; ++k)
                h ^= modular_weight(k) * uint64_t(pcf_key_value(x.at(r, cols[k])));
            keys[r] = reduce(h, hash_bins);
        }
    } else {
        std::vector<int64_t> scratch(m);  // one row's converted values
        for (std::size_t r = 0; r < x.rows; ++r) {
            for (std::size_t k = 0; k < m; ++k) scratch[k] = pcf_key_value(x.at(r, cols[k]));
            keys[r] = pcf_full_tuple_key(scratch);
        }
    }
    return result;
}

}  // namespace korvane
