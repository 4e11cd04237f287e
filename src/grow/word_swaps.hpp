// The swap sweep's swaps for whole words of side bits: each row that goes
// left (a set bit) swaps with the front of the right block, which then
// moves up one. A vector form for long right blocks, a portable one beside.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvane {

// The swaps of one word's rows [base, base + 64) (left rows as set bits)
// with the right block's front m; returns the new front. The portable form,
// bit by bit of the left rows only: a row's side is a coin flip that no
// predictor learns, and this loop misses once a word, not once a row.
inline std::size_t swap_word(uint32_t* r, std::size_t m, std::size_t base, uint64_t word) {
    for (; word != 0; word &= word - 1) {
        const std::size_t i = base + std::size_t(std::countr_zero(word));
        const uint32_t front = r[m];
        r[m] = r[i];
        r[i] = front;
        ++m;
    }
    return m;
}

// Whether swap_words takes the vector form on this machine.
bool word_swaps_vectorised();

// The swaps of rows [begin, end) of r (bits[w] the sides of rows
// [begin + 64 w, begin + 64 w + 64), the bits past `end` clear) with the
// right block's front m; returns the new front. Exactly swap_word's
// arrangement word by word. The vector form claims the lines of the rows a
// few words ahead for writing, up to `claim_end`: rows no other thread reads
// meanwhile. `portable` keeps to swap_word (for the tests, which hold both
// forms to each other).
std::size_t swap_words(uint32_t* r, std::size_t m, std::size_t begin, std::size_t end, const uint64_t* bits,
                       std::size_t claim_end, bool portable = false);

}  // namespace korvane
