// Training and evaluation rows widened with the derived columns (interaction
// products and hashes, category statistics and evidence) the way prediction
// widens its rows. The soft tuning routes these: its trees split on the
// derived columns too, and a virtual column is computed from such a row.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

struct WideRows {
    std::span<const double> train;  // row-major, `width` values per training row
    std::span<const double> eval;   // row-major, `width` values per evaluation row (may be empty)
    uint64_t width = 0;             // 0: none given, the raw rows serve
};

}  // namespace korvane
