// The tiled row-major road: a block of a node's rows gathered once, then
// passed over tile by tile with the tile's slots in L1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// The tiled row-major path. A node's rows are taken in blocks of a few
// hundred: a block's bins are gathered into one contiguous buffer (and its
// gradients into pairs), checked once against the slot count, and then
// every tile of TILE_COLUMNS columns passes over the block with its slots
// (8 x 256 x 16 B = 32 KiB) held in L1, where the one-pass kernel scatters
// over all k columns' slots (k x 4 KiB, from L2 once k passes ~12). Every
// slot still receives its rows in node order, so the sums equal the
// one-pass kernel's bit for bit.
constexpr size_t TILE_COLUMNS = 8;
constexpr size_t TILE_SLOT_BYTES = size_t{32} << 10;
// A block's gathered bins: about 96 KiB (245 rows of 200 two-byte columns),
// L2-resident while the tiles re-read it.
constexpr size_t BLOCK_BYTES = size_t{96} << 10;
constexpr size_t BLOCK_MIN_ROWS = 64;
constexpr size_t BLOCK_MAX_ROWS = 1024;
// On all rows, read in place and in order, the one pass keeps up while its
// slots stay this small (28 columns of 256 slots: measured faster one-pass;
// 48 columns: tiled).
constexpr size_t ONE_PASS_MAX_BYTES = size_t{160} << 10;

// Columns whose slots fit TILE_SLOT_BYTES (at least one).
inline size_t tile_columns(size_t s) {
    return std::clamp<size_t>(TILE_SLOT_BYTES / (std::max<size_t>(s, 1) * sizeof(GradHess)), 1,
                              TILE_COLUMNS);
}

// Byte offsets of a tile's slots fit two bytes while the tile's slots span
// at most 64 KiB (always below 2048 slots a column, as tile_columns sizes
// tiles to 32 KiB).
constexpr size_t OFFSET_TILE_MAX_BYTES = size_t{1} << 16;

// tiled_row_major for a listed node on the one-byte copy: each block's rows
// are gathered, in list order, as slot byte offsets (see offset_tile_pass),
// then every tile passes over the block. Same adds in the same order.
bool tiled_offsets(const uint8_t* rm, size_t nf, bool all_rows, bool contiguous,
                   const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                   const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p,
                   const GradHess* node_pairs = nullptr);

// Adds node positions [lo, hi) into the zeroed partial `p` (k * s pairs),
// block by block and tile by tile; true when a bin is not below s (the
// caller faults; p is then garbage).
template <class Bin>
bool tiled_row_major(const Bin* rm, size_t nf, bool all_rows, bool contiguous,
                     const uint32_t* rows, size_t lo, size_t hi, const double* grad,
                     const double* hess, const uint32_t* feat, size_t k, size_t s, GradHess* p);

}  // namespace korvane::detail
