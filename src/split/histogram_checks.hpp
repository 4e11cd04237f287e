// Checks the histogram builders share: of the rows a node lists, of a
// feature's place in the data, and the overflow-safe sizes they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"

namespace korvane::detail {

[[noreturn]] void internal_fault(const char* what);

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

void check_feature(const BinnedData& data, uint64_t f);

// Whether the histogram's layout has k columns and the histogram room for
// their slots and missing sums.
inline bool holds_columns(const NodeHistogram& hist, size_t k) {
    if (hist.n_columns() < k) return false;
    const uint64_t width = hist.column_start(k);
    return hist.grad.size() >= width && hist.hess.size() >= width && hist.missing_grad.size() >= k &&
           hist.missing_hess.size() >= k;
}

struct RowCheck {
    bool all_rows;
    bool in_range;
};

// One pass: are the rows exactly 0 .. n_rows - 1, and all below `limit`?
RowCheck check_rows(std::span<const uint32_t> rows, uint64_t n_rows, size_t limit);

}  // namespace korvane::detail
