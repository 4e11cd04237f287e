// Per-bin sums of row records: each of a node's rows holds w contiguous
// values (its class gradients, or its probability products), and every bin
// of one feature sums the records of its rows, in the node's row order.
// While the records fit in a core's cache the rows are taken grouped by bin
// (a stable counting sort), so that a bin's sums stay in registers while
// its rows are added instead of going through memory once per row; larger
// records are read once in row order, each added to its bin's sums. Every
// sum adds the same values in the same order, from 0, on either road.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// Reusable storage of the bin ordering.
struct BinOrder {
    std::vector<uint32_t> slots;  // the slot of each position in the node's row list
    uint64_t n_bins = 0;
    // Made on first need: the positions grouped by slot, and n_bins + 2
    // offsets into them.
    bool grouped = false;
    std::vector<uint32_t> start, rows;
};

// The slot of each position of `rows`: of its bin column[rows[i]], n_bins
// for MISSING_BIN and the bin itself otherwise. A bin at or past n_bins
// (other than MISSING_BIN) and a row at or past `row_limit` are internal
// faults (std::logic_error).
void order_rows_by_bin(const uint16_t* column, std::span<const uint32_t> rows, uint64_t row_limit,
                       uint64_t n_bins, BinOrder& order);

// sums[s * w + j] = the sum of records[i * w + j] over the positions i of
// slot s, in ascending i; sums gets (n_bins + 1) * w values.
void bin_record_sums(BinOrder& order, uint64_t n_bins, uint64_t w, const double* records,
                     std::vector<double>& sums);

// The same sums added row by row straight into memory: the reference the
// tests compare with.
void bin_record_sums_reference(const uint16_t* column, std::span<const uint32_t> rows, uint64_t n_bins,
                               uint64_t w, const double* records, std::vector<double>& sums);

}  // namespace korvane
