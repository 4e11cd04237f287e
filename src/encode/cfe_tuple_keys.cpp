#include "encode/cfe_tuple_keys.hpp"

#include <algorithm>
#include <cmath>

#include "platform/hash.hpp"

namespace korvane {

namespace {

constexpr uint64_t KEY_SEED = 0x517CC1B7u;
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

}  // namespace

int64_t cfe_round_value(double v) {
    const double q = std::round(v);  // halves away from zero
    if (q >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (q <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

std::vector<int64_t> cfe_tuple_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    std::span<const uint64_t> tuple) {
    std::vector<int64_t> keys(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        const double* row = x.data() + r * n_cols;
        uint64_t h = KEY_SEED;
        bool finite = true;
        for (uint64_t c : tuple) {
            const double v = row[c];
            if (!std::isfinite(v)) {
                finite = false;
                break;
            }
            const uint64_t q = static_cast<uint64_t>(cfe_round_value(v));
            h = platform::splitmix64_finalize((q * GOLDEN) ^ h);
        }
        keys[r] = finite ? static_cast<int64_t>(h >> 1) : CFE_MISSING_KEY;
    }
    return keys;
}

PackedTupleRows pack_tuple_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                   std::span<const std::vector<uint64_t>> tuples) {
    PackedTupleRows p;
    for (const auto& t : tuples) p.columns.insert(p.columns.end(), t.begin(), t.end());
    std::sort(p.columns.begin(), p.columns.end());
    p.columns.erase(std::unique(p.columns.begin(), p.columns.end()), p.columns.end());
    const uint64_t k = p.columns.size();
    for (const auto& t : tuples) {
        std::vector<uint64_t>& packed = p.tuples.emplace_back(t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            packed[i] = uint64_t(std::lower_bound(p.columns.begin(), p.columns.end(), t[i]) - p.columns.begin());
    }
    p.x.resize(n_rows * k);
    for (uint64_t r = 0; r < n_rows; ++r)
        for (uint64_t j = 0; j < k; ++j) p.x[r * k + j] = x[r * n_cols + p.columns[j]];
    return p;
}

}  // namespace korvane
