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
// order; with masks, a column whose bit (first_bit + c of masks[i]) is set
// takes the slot one above its byte (a missing entry stored as 255: slot
// 256).
template <size_t T, bool kMasked>
void plain_tile(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, const uint64_t* masks,
                size_t first_bit, size_t s, GradHess* p) {
    // One base a column, so a slot's address is base + (bin << 4). The
    // bases are opaque to the compiler, which would otherwise rebuild each
    // from p and the column's offset at every update (one add more).
    static_assert(sizeof(GradHess) == 16);
    char* column[T];
    for (size_t c = 0; c < T; ++c) {
        column[c] = reinterpret_cast<char*>(p + c * s);
        __asm__("" : "+r"(column[c]));
    }
    auto add_row = [&]<bool kShift>(size_t i, uint64_t m) {
        const GradHess v = pairs[i];
        const uint8_t* b = bins + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            const size_t slot = kShift ? size_t{b[c]} + ((m >> c) & 1) : size_t{b[c]};
            GradHess& q = *reinterpret_cast<GradHess*>(column[c] + (slot << 4));
            q.g += v.g;
            q.h += v.h;
        }
    };
    constexpr uint64_t tile_bits = T >= 64 ? ~uint64_t{0} : (uint64_t{1} << T) - 1;
    for (size_t i = 0; i < n; ++i) {
        if constexpr (kMasked) {
            // Most rows have no missing entry among the tile's columns: they
            // take the plain adds, the few others the shifted slots.
            const uint64_t m = (masks[i] >> first_bit) & tile_bits;
            if (__builtin_expect(m != 0, 0)) {
                add_row.template operator()<true>(i, m);
                continue;
            }
        }
        add_row.template operator()<false>(i, 0);
    }
}

}  // namespace

// Every tile over one block of n rows (row i's k bins at bins + i * stride).
// The columns are shared out evenly (9 columns as 5 + 4, not 8 + 1): a
// narrow tile pays the row loop for few updates.
namespace {

template <bool kMasked>
void tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, const uint64_t* masks,
                 size_t first_bit, size_t k, size_t s, GradHess* p) {
    const size_t tiles = (k + PLAIN_TILE_COLUMNS - 1) / PLAIN_TILE_COLUMNS;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t c = k * t / tiles;
        const uint8_t* b = bins + c;
        GradHess* q = p + c * s;
        const size_t fb = first_bit + c;
        switch (k * (t + 1) / tiles - c) {
            case 1: plain_tile<1, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 2: plain_tile<2, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 3: plain_tile<3, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 4: plain_tile<4, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 5: plain_tile<5, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 6: plain_tile<6, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            case 7: plain_tile<7, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
            default: plain_tile<8, kMasked>(b, stride, n, pairs, masks, fb, s, q); break;
        }
    }
}

}  // namespace

void plain_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs,
                       size_t k, size_t s, GradHess* p) {
    tiles_block<false>(bins, stride, n, pairs, nullptr, 0, k, s, p);
}

void masked_tiles_block(const uint8_t* bins, size_t stride, size_t n, const GradHess* pairs, const uint64_t* masks,
                        size_t first_bit, size_t k, size_t s, GradHess* p) {
    tiles_block<true>(bins, stride, n, pairs, masks, first_bit, k, s, p);
}

void plain_tiles(const uint8_t* rm, size_t nf, const uint32_t* feat, bool contiguous, bool all_rows,
                 const uint32_t* rows, size_t lo, size_t hi, const double* grad, const double* hess, size_t k,
                 size_t s, GradHess* p, const uint64_t* row_masks) {
    GradHess pairs[PLAIN_BLOCK_ROWS];
    uint64_t masks[PLAIN_BLOCK_ROWS];
    const size_t first = feat[0];
    auto sum = [&](const uint8_t* bins, size_t stride, size_t n, const uint64_t* m, size_t first_bit) {
        if (row_masks)
            masked_tiles_block(bins, stride, n, pairs, m, first_bit, k, s, p);
        else
            plain_tiles_block(bins, stride, n, pairs, k, s, p);
    };
    if (all_rows && contiguous) {
        for (size_t b0 = lo; b0 < hi; b0 += PLAIN_BLOCK_ROWS) {
            const size_t n = std::min(PLAIN_BLOCK_ROWS, hi - b0);
            for (size_t i = 0; i < n; ++i) pairs[i] = GradHess{grad[b0 + i], hess[b0 + i]};
            sum(rm + b0 * nf + first, nf, n, row_masks ? row_masks + b0 : nullptr, first);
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
                if (row_masks) __builtin_prefetch(row_masks + rows[at + PREFETCH_ROWS]);
            }
            const size_t r = all_rows ? at : rows[at];
            pairs[i] = GradHess{grad[r], hess[r]};
            if (row_masks) masks[i] = listed_mask(row_masks[r], feat, k, contiguous);
            gather_row_bins(rm + r * nf, feat, first, contiguous, k, gathered + i * k);
        }
        sum(gathered, k, n, masks, 0);
    }
}

bool plain_applies(const BinnedData& data, size_t k, size_t s) {
    const RowMajorBins& rm = data.row_major_bins;
    return k > PLAIN_TILE_COLUMNS && k * s * sizeof(GradHess) <= PLAIN_TILES_MAX_BYTES && rm.narrow() &&
           rm.bin_bound() < s;
}

}  // namespace korvane::detail
