#include "split/histogram_checks.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/parallel.hpp"

namespace korvane::detail {

[[noreturn]] void internal_fault(const char* what) {
    throw std::logic_error(std::string("histogram: ") + what);
}

void check_feature(const BinnedData& data, uint64_t f) {
    if (f >= data.n_features || f >= data.bin_edges.size() || f >= data.is_categorical.size() ||
        f >= data.feature_has_missing.size() || f >= data.feature_non_missing_count.size())
        internal_fault("feature beyond the data");
    if (data.bin_indices.size() < saturating_mul(f + 1, data.n_rows))
        internal_fault("bin matrix shorter than the data");
}

namespace {

// Rows a task of check_rows reads: a million-row root checked on one
// thread took a sixth of its histogram's time on eight.
constexpr size_t CHECK_ROWS_CHUNK = 65536;

}  // namespace

RowCheck check_rows(std::span<const uint32_t> rows, uint64_t n_rows, size_t limit) {
    struct Seen {
        uint32_t max_row = 0, mismatch = 0;
    };
    auto scan = [&](size_t lo, size_t hi) {
        Seen seen;
        for (size_t i = lo; i < hi; ++i) {
            seen.max_row = std::max(seen.max_row, rows[i]);
            seen.mismatch |= rows[i] ^ static_cast<uint32_t>(i);
        }
        return seen;
    };
    // Up to three chunks the list is checked inline: waking the pool costs more.
    const Seen seen = rows.size() <= 3 * CHECK_ROWS_CHUNK
                          ? scan(0, rows.size())
                          : platform::parallel_reduce(rows.size(), CHECK_ROWS_CHUNK, Seen{}, scan,
                                                      [](Seen a, Seen b) {
                                                          return Seen{std::max(a.max_row, b.max_row),
                                                                      a.mismatch | b.mismatch};
                                                      });
    const uint32_t max_row = seen.max_row, mismatch = seen.mismatch;
    bool in_range = rows.empty() || max_row < limit;
    bool all_rows = !rows.empty() && rows.size() == n_rows && mismatch == 0;
    return {all_rows, in_range};
}

}  // namespace korvane::detail
