// Each leaf's rows as a bitmap over the rows (bit r % 64 of word r / 64),
// and from those bitmaps a leaf slot per row, for the score update after a
// tree: the grower's leaves own ranges of its row buffer, in no row order.
// Each leaf marks its own bitmap, so leaves run side by side; each block of
// rows then reads the leaves' words of the block and writes its own slots,
// so blocks run side by side too. Together they place the rows in parallel
// where a store of each row's leaf id from the ranges is one serial pass
// (threads storing leaves side by side would share cache lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// The words [first, end) of a bitmap hold every set bit.
struct MarkedWords {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Sets the bit of every row of `rows` in `bits` (at least (n_rows + 63) / 64
// words). Empty when a row is not below n_rows; the rows before it are then
// set.
std::optional<MarkedWords> mark_rows(std::span<const uint32_t> rows, uint64_t n_rows, uint64_t* bits);

// slot[i] = l for row 64 * w0 + i of the words [w0, w1) set in leaf l's
// bitmap, bits + l * stride (n_leaves <= 256). True when every row below
// n_rows of those words is set in some bitmap; a row set in none gets 0, one
// set in two the later leaf.
bool leaf_slots_of_words(const uint64_t* bits, std::size_t stride, std::size_t n_leaves, std::size_t w0,
                         std::size_t w1, uint64_t n_rows, uint8_t* slot);

// The portable form, which leaf_slots_of_words takes without the vector one.
bool leaf_slots_of_words_portable(const uint64_t* bits, std::size_t stride, std::size_t n_leaves, std::size_t w0,
                                  std::size_t w1, uint64_t n_rows, uint8_t* slot);

// Whether leaf_slots_of_words has its vector form here: one masked byte
// move per leaf and word. The portable form walks each word's bits and runs
// several times slower.
bool leaf_slots_vectorised();

// Adds values[i] to sums[slot[i]] for the rows i in [lo, hi) of n_rows, in
// row order: block after block in ascending order, each slot's sum adds its
// rows as one pass in row order does. The gradient sums and the hessian sums
// are two such chains, run apart (on two threads) into arrays of their own.
void add_slot_sum_in_row_order(const uint8_t* slot, std::size_t lo, std::size_t hi, std::size_t n_rows,
                               const double* values, double* sums);

}  // namespace korvane
