#include "grow/word_swaps.hpp"

#include "platform/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVANE_SWAPS_AVX512 1
#endif

namespace korvane {

namespace {

std::size_t swap_words_portable(uint32_t* r, std::size_t m, std::size_t begin, std::size_t end,
                                const uint64_t* bits) {
    for (std::size_t base = begin; base < end; base += 64) m = swap_word(r, m, base, bits[(base - begin) / 64]);
    return m;
}

#ifdef KORVANE_SWAPS_AVX512
// Left rows a word needs for the vector form: it costs about as much as 16
// scalar swaps, whatever the count (measured on one core at 8,192 and
// 100,000 rows: 11 ns a word against 0.7 ns a left row).
constexpr int VECTOR_MIN_LEFT = 16;
// Rows ahead whose lines the swaps claim for writing. A node's rows were
// written at the level before by other threads, so its lines sit modified in
// their caches, and each swap's store waits for one: at 200,000 rows on 8
// threads this took the swaps of a level-1 node from about 105 to 65 us
// (512 or 1,024 rows ahead alike, 2,048 about 70).
constexpr std::size_t CLAIM_AHEAD_ROWS = 512;

// With the right block at least 64 rows long before a word, the word's k
// left rows swap with rows [m, m + k), which lie before the word and which
// none of its swaps touches twice: the j-th left row ends at m + j and the
// row first at m + j takes its place. So the word's rows compress (its left
// rows, in order, to [m, m + k)) and the old rows [m, m + k) expand into the
// left rows' places: swap_word's arrangement, 16 lanes at a time. Every load
// comes before any store, and all of [m, m + 64) lies before the word. A
// shorter right block (its swaps reach into the word), a part word or a
// word of few left rows takes swap_word. (Every AVX-512 machine has
// prefetchw, the claim for writing.)
//
// Each 16 lanes' left rows go to the top lanes of a store that ends where
// they end, so no store reaches past m + k, where the next word's loads
// start: a load that overlaps a pending store it cannot take its data from
// waits for it (15.2 against 17.3 us for the swaps of 100,000 rows). m >= 16
// keeps the lanes left out inside the node.
__attribute__((target("avx512f,popcnt,bmi,prfchw"))) std::size_t swap_words_avx512(
    uint32_t* r, std::size_t m, std::size_t begin, std::size_t end, const uint64_t* bits, std::size_t claim_end) {
    const __m512i below_top = _mm512_setr_epi32(-16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1);
    for (std::size_t base = begin; base < end; base += 64) {
        const uint64_t word = bits[(base - begin) / 64];
        if (base + CLAIM_AHEAD_ROWS + 64 <= claim_end)
            for (unsigned line = 0; line < 4; ++line)
                __builtin_prefetch(r + base + CLAIM_AHEAD_ROWS + 16 * line, 1, 3);
        if (base - m < 64 || m < 16 || end - base < 64 || std::popcount(word) < VECTOR_MIN_LEFT) {
            m = swap_word(r, m, base, word);
            continue;
        }
        __m512i rows[4], front[4];
        unsigned at[5];
        at[0] = 0;
        for (unsigned c = 0; c < 4; ++c) {
            rows[c] = _mm512_loadu_si512(r + base + 16 * c);
            front[c] = _mm512_loadu_si512(r + m + at[c]);
            at[c + 1] = at[c] + unsigned(std::popcount(uint16_t(word >> (16 * c))));
        }
        for (unsigned c = 0; c < 4; ++c) {
            const __mmask16 left = __mmask16(word >> (16 * c));
            const unsigned count = at[c + 1] - at[c];
            // Lane i of the store takes compressed lane i - 16 + count.
            const __m512i to_top = _mm512_add_epi32(below_top, _mm512_set1_epi32(int(count)));
            const __mmask16 top = __mmask16(0xFFFF0000u >> count);
            const __m512i lefts = _mm512_maskz_compress_epi32(left, rows[c]);
            _mm512_mask_storeu_epi32(r + m + at[c + 1] - 16, top, _mm512_maskz_permutexvar_epi32(top, to_top, lefts));
            _mm512_storeu_si512(r + base + 16 * c, _mm512_mask_expand_epi32(rows[c], left, front[c]));
        }
        m += at[4];
    }
    return m;
}
#endif

}  // namespace

bool word_swaps_vectorised() {
#ifdef KORVANE_SWAPS_AVX512
    return platform::cpu_has_avx512f_vl();
#else
    return false;
#endif
}

std::size_t swap_words(uint32_t* r, std::size_t m, std::size_t begin, std::size_t end, const uint64_t* bits,
                       std::size_t claim_end, bool portable) {
#ifdef KORVANE_SWAPS_AVX512
    if (!portable && word_swaps_vectorised()) return swap_words_avx512(r, m, begin, end, bits, claim_end);
#else
    (void)claim_end;
#endif
    return swap_words_portable(r, m, begin, end, bits);
}

}  // namespace korvane
