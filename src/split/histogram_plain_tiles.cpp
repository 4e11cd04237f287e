#include "split/histogram_plain_tiles.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvane::detail {

// The plain grower's nodes (their slots under PLAIN_TILES_MAX_BYTES, every
// stored bin known to be below the slot count) in tiles: the one pass over
// 28 columns of 256 slots scatters over 114 KiB, more than a 48 KiB L1.
// Rows are taken in blocks: all rows read in place, listed rows gathered
// (their bins and gradient pairs copied into the thread's block buffers;
// the bound makes the per-bin check of the tiled path unneeded). Each tile
// of PLAIN_TILE_COLUMNS columns then passes over the block with its slots
// (8 x 256 x 16 B = 32 KiB) held in L1. Every slot still receives its rows
// in list order, so the sums equal the one-pass kernel's bit for bit.
constexpr size_t PLAIN_TILE_COLUMNS = 8;
constexpr size_t PLAIN_BLOCK_ROWS = 512;
constexpr size_t PLAIN_TILES_MAX_BYTES = size_t{160} << 10;

namespace {

// p[c * s + bins[i * stride + c]] += pairs[i] for the T columns, rows in
// order.
template <size_t T>
void plain_tile(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, size_t s,
                GradHess* p) {
    // One base a column, so a slot's address is base + (bin << 4). The
    // bases are opaque to the compiler, which would otherwise rebuild each
    // from p and the column's offset at every update (one add more).
    static_assert(sizeof(GradHess) == 16);
    char* column[T];
    for (size_t c = 0; c < T; ++c) {
        column[c] = reinterpret_cast<char*>(p + c * s);
        __asm__("" : "+r"(column[c]));
    }
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const uint8_t* b = bins + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = *reinterpret_cast<GradHess*>(column[c] + (size_t{b[c]} << 4));
            q.g += v.g;
            q.h += v.h;
        }
    }
}

}  // namespace

// Every tile over one block of n rows (row i's k bins at bins + i * stride).
// The columns are shared out evenly (9 columns as 5 + 4, not 8 + 1): a
// narrow tile pays the row loop for few updates.
void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p) {
    const size_t tiles = (k + PLAIN_TILE_COLUMNS - 1) / PLAIN_TILE_COLUMNS;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t c = k * t / tiles;
        const uint8_t* b = bins + c;
        GradHess* q = p + c * s;
        switch (k * (t + 1) / tiles - c) {
            case 1: plain_tile<1>(b, stride, n, pairs, s, q); break;
            case 2: plain_tile<2>(b, stride, n, pairs, s, q); break;
            case 3: plain_tile<3>(b, stride, n, pairs, s, q); break;
            case 4: plain_tile<4>(b, stride, n, pairs, s, q); break;
            case 5: plain_tile<5>(b, stride, n, pairs, s, q); break;
            case 6: plain_tile<6>(b, stride, n, pairs, s, q); break;
            case 7: plain_tile<7>(b, stride, n, pairs, s, q); break;
            default: plain_tile<8>(b, stride, n, pairs, s, q); break;
        }
    }
}

namespace {

// Row r's bins of the k listed columns into dst, in list order.
inline void gather_row_bins(const uint8_t* row, const uint32_t* feat, size_t first, bool contiguous, size_t k,
                            uint8_t* dst) {
    if (!contiguous) {
        // A column sample: one byte a listed column.
        for (size_t c = 0; c < k; ++c) dst[c] = row[feat[c]];
        return;
    }
    // k > 8 bytes in wide copies, the last one ending at the row's last
    // column (overlapping the one before, never reading past the row): 28
    // columns take two copies, not seven.
    const uint8_t* src = row + first;
    if (k <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + k - 8, src + k - 8, 8);
    } else {
        for (size_t c = 0; c + 16 < k; c += 16) std::memcpy(dst + c, src + c, 16);
        std::memcpy(dst + k - 16, src + k - 16, 16);
    }
}

}  // namespace

void plain_tiles(const uint8_t* rm, size_t nf, const uint32_t* feat, bool contiguous, bool all_rows,
                 const uint32_t* rows, size_t lo, size_t hi, const double* grad, const double* hess, size_t k,
                 size_t s, GradHess* p) {
    GradHess pairs[PLAIN_BLOCK_ROWS];
    const size_t first = feat[0];
    if (all_rows && contiguous) {
        for (size_t b0 = lo; b0 < hi; b0 += PLAIN_BLOCK_ROWS) {
            const size_t n = std::min(PLAIN_BLOCK_ROWS, hi - b0);
            for (size_t i = 0; i < n; ++i) pairs[i] = GradHess{grad[b0 + i], hess[b0 + i]};
            plain_tiles_block(rm + b0 * nf + first, nf, n, pairs, k, s, p);
        }
        return;
    }
    uint8_t* gathered = grown(scratch.plain_bins, PLAIN_BLOCK_ROWS * k);
    // The cache lines a listed row's columns span.
    const size_t span_first = contiguous ? first : *std::min_element(feat, feat + k);
    const size_t span_last = contiguous ? first + k - 1 : *std::max_element(feat, feat + k);
    for (size_t b0 = lo; b0 < hi; b0 += PLAIN_BLOCK_ROWS) {
        const size_t n = std::min(PLAIN_BLOCK_ROWS, hi - b0);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = b0 + i;
            if (!all_rows && at + PREFETCH_ROWS < hi) {
                // A row's bins may straddle two cache lines.
                const uint8_t* ahead = rm + size_t{rows[at + PREFETCH_ROWS]} * nf;
                __builtin_prefetch(ahead + span_first);
                __builtin_prefetch(ahead + span_last);
                __builtin_prefetch(grad + rows[at + PREFETCH_ROWS]);
                __builtin_prefetch(hess + rows[at + PREFETCH_ROWS]);
            }
            const size_t r = all_rows ? at : rows[at];
            pairs[i] = GradHess{grad[r], hess[r]};
            gather_row_bins(rm + r * nf, feat, first, contiguous, k, gathered + i * k);
        }
        plain_tiles_block(gathered, k, n, pairs, k, s, p);
    }
}

bool plain_applies(const BinnedData& data, size_t k, size_t s) {
    const RowMajorBins& rm = data.row_major_bins;
    return k > PLAIN_TILE_COLUMNS && k * s * sizeof(GradHess) <= PLAIN_TILES_MAX_BYTES && rm.narrow() &&
           rm.bin_bound() < s;
}

}  // namespace korvane::detail
