// Per-bin sums of row records: each of a node's rows holds w contiguous
// values (its class gradients, or its probability products), and every bin
// of one feature sums the records of its rows, in the node's row order.
// The rows are first ordered by bin (a stable counting sort), so that a
// bin's sums stay in registers while its rows are added, instead of going
// through memory once per row; every sum still adds the same values in the
// same order, from 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// Reusable storage of the bin ordering.
struct BinOrder {
    std::vector<uint32_t> start;  // n_bins + 2 offsets into `rows`
    std::vector<uint32_t> rows;   // positions in the node's row list, grouped by bin
};

// Groups the positions of `rows` by the slot of their bin column[rows[i]]
// (MISSING_BIN: slot n_bins; any other bin: itself), ascending within a
// slot. A bin at or past n_bins (other than MISSING_BIN) and a row at or
// past `row_limit` are internal faults (std::logic_error).
void order_rows_by_bin(const uint16_t* column, std::span<const uint32_t> rows, uint64_t row_limit,
                       uint64_t n_bins, BinOrder& order);

// sums[s * w + j] = the sum of records[i * w + j] over the positions i of
// slot s, in the order of `order`; sums gets (n_bins + 1) * w values.
void bin_record_sums(const BinOrder& order, uint64_t n_bins, uint64_t w, const double* records,
                     std::vector<double>& sums);

// The same sums added row by row straight into memory: the reference the
// tests compare with.
void bin_record_sums_reference(const uint16_t* column, std::span<const uint32_t> rows, uint64_t n_bins,
                               uint64_t w, const double* records, std::vector<double>& sums);

}  // namespace korvane
