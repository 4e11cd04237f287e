// The plain tiles: the row-major road of nodes whose slots are few and
// whose stored bins are all below the slot count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/binned_data.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// Node positions [lo, hi) into the zeroed partial `p` (k * s pairs), the
// listed columns feat[0 .. k) of the one-byte copy `rm`, whose stored bins
// are all below s. `contiguous`: the columns are feat[0], feat[0] + 1, ...
// (a column sample lists any subset; its rows are gathered a column at a
// time). With `row_masks` (the escaped copy's missing masks, one a row), a
// missing entry takes the slot above its byte (s at least 257).
void plain_tiles(const uint8_t* rm, size_t nf, const uint32_t* feat, bool contiguous, bool all_rows,
                 const uint32_t* rows, size_t lo, size_t hi, const double* grad, const double* hess, size_t k,
                 size_t s, GradHess* p, const uint64_t* row_masks = nullptr);

// A row's missing mask (bit f: feature f) over the k listed columns (bit c:
// column c); k at most 64.
inline uint64_t listed_mask(uint64_t m, const uint32_t* feat, size_t k, bool contiguous) {
    if (contiguous) return k >= 64 ? m >> feat[0] : (m >> feat[0]) & ((uint64_t{1} << k) - 1);
    uint64_t out = 0;
    for (size_t c = 0; c < k; ++c) out |= ((m >> feat[c]) & 1) << c;
    return out;
}

// A row's bins of the k listed columns into dst, in list order (first:
// feat[0]). A contiguous list of 8 bytes or more is copied in wide copies,
// the last one ending at the row's last column (overlapping the one before,
// never reading past the row): 28 columns take two copies, not seven or a
// call to memcpy.
inline void gather_row_bins(const uint8_t* row, const uint32_t* feat, size_t first, bool contiguous, size_t k,
                            uint8_t* dst) {
    const uint8_t* src = row + first;
    if (!contiguous || k < 8) {
        for (size_t c = 0; c < k; ++c) dst[c] = contiguous ? src[c] : row[feat[c]];
    } else if (k <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + k - 8, src + k - 8, 8);
    } else {
        for (size_t c = 0; c + 16 < k; c += 16) std::memcpy(dst + c, src + c, 16);
        std::memcpy(dst + k - 16, src + k - 16, 16);
    }
}

// Every tile over one block of n rows (row i's k bins at bins + i * stride,
// each below s) into p (k * s pairs), rows in order.
void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p);

// plain_tiles_block where column c of row i takes the slot one above its
// byte when bit first_bit + c of masks[i] is set (the escaped copy's
// missing entries: byte 255, slot 256); s at least 257.
void masked_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, const uint64_t* masks,
                        size_t first_bit, size_t k, size_t s, GradHess* p);

// Whether k listed columns of s slots take the plain tiles.
bool plain_applies(const BinnedData& data, size_t k, size_t s);

}  // namespace korvane::detail
