// Escape entries of the escaped one-byte copy: a column with missing entries
// and 256 slots stores its bin 255 and its missing entries alike as 255, so
// the missing-slot road's slot 255 of such a column mixes the two. The
// node's escape entries are summed again here, each kind in node order from
// zero, as the per-feature path sums its slot 255 and its missing rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// Rows are summed ESCAPE_BLOCK_ROWS at a time, then their escape entries
// found, while the block is still in L1/L2 (2048 rows of 28 bytes and their
// gradient pairs: under 90 KiB).
constexpr size_t ESCAPE_BLOCK_ROWS = 2048;

// Byte value of an escape entry.
constexpr uint8_t ESCAPE_BYTE = 255;

// Bytes a scan may read past a row's last column (it reads whole 8-byte
// words): gathered buffers are this much longer.
constexpr size_t ESCAPE_SCAN_PAD = 8;

// The escape columns of a column group and their sums. Columns are found 8
// at a time: word j of a scanned row holds the bytes of group columns 8j ..
// 8j + 7, and word_mask[j] has 0x80 in the byte of each escape column.
struct EscapeGroup {
    size_t columns = 0;  // the group's column count
    size_t escapes = 0;  // how many are escape columns
    std::vector<uint64_t> word_mask;
    std::vector<const uint64_t*> missing_bits;  // per group column (null: not an escape column)
    std::vector<GradHess> top;                  // per group column: bin 255
    std::vector<GradHess> missing;              // per group column: missing entries
};

// Sets `group` up for the columns feat[0 .. count) of the data's escaped
// copy (no escape column unless the data reads from one).
void escape_group(const BinnedData& data, const uint32_t* feat, size_t count, EscapeGroup& group);

// Where a node's bytes and gradients come from. Rows read in place: group
// column c of node position i at bins[row * stride + offsets[c]] (row =
// rows[i], or i when rows is null), gradients from grad/hess. Gathered in
// node order: at bins[i * stride + c], gradients at pairs[i], rows[i] still
// naming the row (for its missing bits). `contiguous` (in place): offsets
// are offsets[0], offsets[0] + 1, ...
struct EscapeSource {
    const uint8_t* bins;
    size_t stride;
    const uint32_t* rows;  // null: all rows
    const GradHess* pairs;  // null: read in place
    const double* grad;
    const double* hess;
    const uint32_t* offsets;  // in place only
    bool contiguous;
    size_t readable;  // bytes readable at bins (in place: the copy's size)
};

// Adds node positions [lo, hi)'s escape entries to the group's sums.
void add_escape_entries(const EscapeSource& src, size_t lo, size_t hi, EscapeGroup& group);

// Puts the sums into the group's partial (stride 256): slot 255 of an
// escape column takes its bin-255 sum and missing[c] its missing sum.
void settle_escapes(const EscapeGroup& group, GradHess* q, size_t stride, GradHess* missing);

}  // namespace korvane::detail
