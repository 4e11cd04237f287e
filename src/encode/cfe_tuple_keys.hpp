// The key of a column tuple of categorical fold evidence: one signed 64-bit
// key per row of a row-major value matrix.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "encode/cfe_evidence.hpp"

namespace korvane {

// The key of a row with a non-finite value in any column of the tuple;
// finite keys are never negative, so no finite row shares it.
inline constexpr int64_t CFE_MISSING_KEY = std::numeric_limits<int64_t>::min();

// The integer a value stands for: rounded half away from zero, saturating
// at the ends of the signed 64-bit range. v must be finite.
int64_t cfe_round_value(double v);

// h = 0x517CC1B7, then for each column in order
// h = splitmix64((q * 0x9E3779B97F4A7C15) ^ h) with q = cfe_round_value;
// key = h >> 1. CFE_MISSING_KEY when a value is not finite. Every column
// of `tuple` must be below n_cols and x must hold n_rows x n_cols values.
std::vector<int64_t> cfe_tuple_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    std::span<const uint64_t> tuple);

// The columns some tuples read, packed row-major in increasing column
// order, with the tuples renumbered to them: a key scan then reads a short
// row instead of the whole one. Each value is packed as what its key mixes
// in, q * 0x9E3779B97F4A7C15, so that the rounding is done once per value
// rather than once per tuple that reads it.
struct PackedTupleRows {
    std::vector<uint64_t> mixed;    // n_rows x columns.size()
    std::vector<uint8_t> finite;    // n_rows x columns.size(): 1 for a finite value
    std::vector<uint64_t> columns;  // packed index -> column of the full rows
    std::vector<std::vector<uint64_t>> tuples;

    CfeRows rows(uint64_t n_rows) const { return CfeRows{{}, n_rows, columns.size(), mixed, finite}; }
};

PackedTupleRows pack_tuple_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                   std::span<const std::vector<uint64_t>> tuples);

// The keys of a tuple of the rows' columns, from the packed values when the
// rows hold them: the keys cfe_tuple_keys gives the raw values.
std::vector<int64_t> cfe_row_keys(const CfeRows& rows, std::span<const uint64_t> tuple);

}  // namespace korvane
