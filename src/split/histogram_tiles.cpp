#include "split/histogram_tiles.hpp"

#include <type_traits>
#include <vector>

#include "split/histogram_checks.hpp"

namespace korvane::detail {

namespace {

// The calling thread's gathered-block buffer for bins of type Bin.
template <class Bin>
std::vector<Bin>& block_buffer();
template <>
std::vector<uint8_t>& block_buffer<uint8_t>() {
    return scratch.block_bins8;
}
template <>
std::vector<uint16_t>& block_buffer<uint16_t>() {
    return scratch.block_bins;
}

// p[c * s + bin] += the row's pair for the T columns at `bins` of each of
// the n block rows (row i's bins at bins + i * stride), rows in order. The
// bins are known to be below s.
template <size_t T, class Bin>
void tile_pass(const Bin* bins, size_t stride, size_t n, const GradHess* pairs, size_t s,
               GradHess* p) {
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const Bin* b = bins + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = p[c * s + b[c]];
            q.g += v.g;
            q.h += v.h;
        }
    }
}

// tile_pass over t < TILE_COLUMNS columns (a block's last columns, or
// tiles narrowed for wide slot counts).
template <class Bin>
void narrow_tile_pass(size_t t, const Bin* bins, size_t stride, size_t n, const GradHess* pairs,
                      size_t s, GradHess* p) {
    switch (t) {
        case 1: return tile_pass<1>(bins, stride, n, pairs, s, p);
        case 2: return tile_pass<2>(bins, stride, n, pairs, s, p);
        case 3: return tile_pass<3>(bins, stride, n, pairs, s, p);
        case 4: return tile_pass<4>(bins, stride, n, pairs, s, p);
        case 5: return tile_pass<5>(bins, stride, n, pairs, s, p);
        case 6: return tile_pass<6>(bins, stride, n, pairs, s, p);
        case 7: return tile_pass<7>(bins, stride, n, pairs, s, p);
        default: internal_fault("tile wider than TILE_COLUMNS");
    }
}

// tile_pass over a block gathered as byte offsets: offs[i * stride + c] is
// the byte offset, from the tile's first slot, of row i's slot in column c
// of the tile. The offsets fold the bin's scaling and the column's place in
// the tile into the gather (vectorised there), which leaves each add a
// two-byte load, a slot load, an add and a store (against two more integer
// ops a column on one-byte bins).
template <size_t T>
void offset_tile_pass(const uint16_t* offs, size_t stride, size_t n, const GradHess* pairs,
                      char* base) {
    for (size_t i = 0; i < n; ++i) {
        const GradHess v = pairs[i];
        const uint16_t* o = offs + i * stride;
#pragma GCC unroll 8
        for (size_t c = 0; c < T; ++c) {
            GradHess& q = *reinterpret_cast<GradHess*>(base + o[c]);
            q.g += v.g;
            q.h += v.h;
        }
    }
}

void narrow_offset_tile_pass(size_t t, const uint16_t* offs, size_t stride, size_t n,
                             const GradHess* pairs, char* base) {
    switch (t) {
        case 1: return offset_tile_pass<1>(offs, stride, n, pairs, base);
        case 2: return offset_tile_pass<2>(offs, stride, n, pairs, base);
        case 3: return offset_tile_pass<3>(offs, stride, n, pairs, base);
        case 4: return offset_tile_pass<4>(offs, stride, n, pairs, base);
        case 5: return offset_tile_pass<5>(offs, stride, n, pairs, base);
        case 6: return offset_tile_pass<6>(offs, stride, n, pairs, base);
        case 7: return offset_tile_pass<7>(offs, stride, n, pairs, base);
        default: internal_fault("tile wider than TILE_COLUMNS");
    }
}

// A gathered block of offsets: 400 KiB (1024 rows of 200 columns). Each
// tile's slots come back into L1 once per block, so longer blocks spread
// that reload over more rows; the block still sits in the 2 MiB L2 beside
// the chunk's slots.
constexpr size_t OFFSET_BLOCK_BYTES = size_t{400} << 10;

}  // namespace

// tiled_row_major for a listed node on the one-byte copy: each block's rows
// are gathered, in list order, as slot byte offsets (see offset_tile_pass),
// then every tile passes over the block. Same adds in the same order.
bool tiled_offsets(const uint8_t* rm, size_t nf, bool all_rows, bool contiguous,
                   const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                   const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p,
                   const GradHess* node_pairs) {
    const size_t block = std::clamp<size_t>(OFFSET_BLOCK_BYTES / (k * sizeof(uint16_t)),
                                            BLOCK_MIN_ROWS, BLOCK_MAX_ROWS);
    const size_t tile = tile_columns(s);
    GradHess* own_pairs = node_pairs ? nullptr : grown(scratch.block_pairs, block);
    uint16_t* gathered = grown(scratch.block_offsets, block * k);
    uint16_t* col_off = grown(scratch.column_offsets, k);
    for (size_t c = 0; c < k; ++c)
        col_off[c] = static_cast<uint16_t>((c % tile) * s * sizeof(GradHess));
    const size_t first = contiguous ? feat[0] : 0;
    const size_t span = contiguous ? k : *std::max_element(feat, feat + k) + 1;
    char* base = reinterpret_cast<char*>(p);
    for (size_t b0 = lo; b0 < hi; b0 += block) {
        const size_t n = std::min(block, hi - b0);
        // Given node pairs are read in order; else each block gathers its own.
        const GradHess* pairs = node_pairs ? node_pairs + b0 : own_pairs;
        uint8_t max_bin = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = b0 + i;
            if (!all_rows && at + PREFETCH_ROWS < hi) {
                const size_t ahead = rows[at + PREFETCH_ROWS];
                prefetch_span(rm + ahead * nf + first, span);
                if (!node_pairs) {
                    __builtin_prefetch(grad + ahead);
                    __builtin_prefetch(hess + ahead);
                }
            }
            const size_t r = all_rows ? at : rows[at];
            if (!node_pairs) own_pairs[i] = GradHess{grad[r], hess[r]};
            const uint8_t* src = rm + r * nf;
            uint16_t* dst = gathered + i * k;
            // A bin past the slots makes a wrong offset, never used: the
            // block faults before its passes.
            if (contiguous) {
                src += first;
                for (size_t c = 0; c < k; ++c) {
                    const uint8_t b = src[c];
                    max_bin = std::max(max_bin, b);
                    dst[c] = static_cast<uint16_t>(b * sizeof(GradHess) + col_off[c]);
                }
            } else {
                for (size_t c = 0; c < k; ++c) {
                    const uint8_t b = src[feat[c]];
                    max_bin = std::max(max_bin, b);
                    dst[c] = static_cast<uint16_t>(b * sizeof(GradHess) + col_off[c]);
                }
            }
        }
        if (size_t{max_bin} >= s) return true;
        size_t c = 0;
        if (tile == TILE_COLUMNS)
            for (; c + TILE_COLUMNS <= k; c += TILE_COLUMNS)
                offset_tile_pass<TILE_COLUMNS>(gathered + c, k, n, pairs,
                                               base + c * s * sizeof(GradHess));
        for (; c < k; c += tile)
            narrow_offset_tile_pass(std::min(tile, k - c), gathered + c, k, n, pairs,
                                    base + c * s * sizeof(GradHess));
    }
    return false;
}

// Adds node positions [lo, hi) into the zeroed partial `p` (k * s pairs),
// block by block and tile by tile; true when a bin is not below s (the
// caller faults; p is then garbage).
template <class Bin>
bool tiled_row_major(const Bin* rm, size_t nf, bool all_rows, bool contiguous,
                     const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                     const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p) {
    if constexpr (std::is_same_v<Bin, uint8_t>) {
        if (!(all_rows && contiguous) && tile_columns(s) * s * sizeof(GradHess) <= OFFSET_TILE_MAX_BYTES)
            return tiled_offsets(rm, nf, all_rows, contiguous, rows, lo, hi, grad, hess, feat, k, s,
                                 p);
    }
    const size_t block = std::clamp<size_t>(BLOCK_BYTES / (k * sizeof(Bin)), BLOCK_MIN_ROWS,
                                            BLOCK_MAX_ROWS);
    const size_t tile = tile_columns(s);
    GradHess* pairs = grown(scratch.block_pairs, block);
    // All rows and listed columns f0, f0 + 1, ...: the block is read in
    // place, the data's own rows.
    const bool in_place = all_rows && contiguous;
    Bin* gathered = in_place ? nullptr : grown(block_buffer<Bin>(), block * k);
    const size_t first = contiguous ? feat[0] : 0;
    // Cache lines of a listed row's bins, fetched PREFETCH_ROWS rows ahead.
    const size_t span = contiguous ? k : *std::max_element(feat, feat + k) + 1;
    const size_t row_lines = (span * sizeof(Bin) + 63) / 64 + 1;
    for (size_t b0 = lo; b0 < hi; b0 += block) {
        const size_t n = std::min(block, hi - b0);
        const Bin* bins;
        size_t stride;
        Bin max_bin = 0;
        if (in_place) {
            bins = rm + b0 * nf + first;
            stride = nf;
            for (size_t i = 0; i < n; ++i) {
                pairs[i] = GradHess{grad[b0 + i], hess[b0 + i]};
                const Bin* src = bins + i * nf;
                for (size_t c = 0; c < k; ++c) max_bin = std::max(max_bin, src[c]);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const size_t at = b0 + i;
                if (!all_rows && at + PREFETCH_ROWS < hi) {
                    const size_t ahead = rows[at + PREFETCH_ROWS];
                    const char* line = reinterpret_cast<const char*>(rm + ahead * nf + first);
                    for (size_t l = 0; l < row_lines; ++l) __builtin_prefetch(line + 64 * l);
                    __builtin_prefetch(grad + ahead);
                    __builtin_prefetch(hess + ahead);
                }
                const size_t r = all_rows ? at : rows[at];
                pairs[i] = GradHess{grad[r], hess[r]};
                const Bin* src = rm + r * nf;
                Bin* dst = gathered + i * k;
                if (contiguous) {
                    for (size_t c = 0; c < k; ++c) {
                        dst[c] = src[first + c];
                        max_bin = std::max(max_bin, dst[c]);
                    }
                } else {
                    for (size_t c = 0; c < k; ++c) {
                        dst[c] = src[feat[c]];
                        max_bin = std::max(max_bin, dst[c]);
                    }
                }
            }
            bins = gathered;
            stride = k;
        }
        if (size_t{max_bin} >= s) return true;
        size_t c = 0;
        if (tile == TILE_COLUMNS)
            for (; c + TILE_COLUMNS <= k; c += TILE_COLUMNS)
                tile_pass<TILE_COLUMNS>(bins + c, stride, n, pairs, s, p + c * s);
        for (; c < k; c += tile) {
            const size_t t = std::min(tile, k - c);
            narrow_tile_pass(t, bins + c, stride, n, pairs, s, p + c * s);
        }
    }
    return false;
}

template bool tiled_row_major<uint8_t>(const uint8_t*, size_t, bool, bool, const uint32_t*, size_t,
                                       size_t, const double*, const double*, const uint32_t*,
                                       size_t, size_t, GradHess*);
template bool tiled_row_major<uint16_t>(const uint16_t*, size_t, bool, bool, const uint32_t*,
                                        size_t, size_t, const double*, const double*,
                                        const uint32_t*, size_t, size_t, GradHess*);

}  // namespace korvane::detail
