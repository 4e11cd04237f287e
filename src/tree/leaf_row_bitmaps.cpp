#include "tree/leaf_row_bitmaps.hpp"

#include <algorithm>
#include <bit>

#include "platform/cpu_features.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVANE_SLOTS_AVX512 1
#endif

namespace korvane {

namespace {

// Rows ahead whose gradients the sums in row order ask for early: after a
// tree's growth they sit in other cores' caches or in memory (as for
// leaf_sums_in_row_order).
constexpr std::size_t PREFETCH_ROWS = 1024;
constexpr std::size_t SUM_STEP_ROWS = 16;

// The last word's rows below n_rows, as bits.
inline uint64_t rows_of_word(std::size_t w, uint64_t n_rows) {
    const uint64_t left = n_rows - w * 64;
    return left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
}

}  // namespace

std::optional<MarkedWords> mark_rows(std::span<const uint32_t> rows, uint64_t n_rows, uint64_t* bits) {
    if (rows.empty()) return MarkedWords{};
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint32_t r : rows) {
        if (r >= n_rows) return std::nullopt;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        bits[r >> 6] |= uint64_t{1} << (r & 63);
    }
    return MarkedWords{lo >> 6, (std::size_t{hi} >> 6) + 1};
}

#ifdef KORVANE_SLOTS_AVX512
namespace {

__attribute__((target("avx512f,avx512bw"))) bool leaf_slots_avx512(const uint64_t* bits, std::size_t stride,
                                                                    std::size_t n_leaves, std::size_t w0,
                                                                    std::size_t w1, uint64_t n_rows,
                                                                    uint8_t* slot) {
    uint64_t missing = 0;
    for (std::size_t w = w0; w < w1; ++w) {
        __m512i acc = _mm512_setzero_si512();
        uint64_t seen = 0;
        const uint64_t* word = bits + w;
        for (std::size_t l = 0; l < n_leaves; ++l, word += stride) {
            seen |= *word;
            acc = _mm512_mask_mov_epi8(acc, static_cast<__mmask64>(*word), _mm512_set1_epi8(static_cast<char>(l)));
        }
        _mm512_storeu_si512(slot + (w - w0) * 64, acc);
        missing |= rows_of_word(w, n_rows) & ~seen;
    }
    return missing == 0;
}

}  // namespace
#endif

bool leaf_slots_vectorised() {
#ifdef KORVANE_SLOTS_AVX512
    return platform::cpu_has_avx512bw_vl();
#else
    return false;
#endif
}

bool leaf_slots_of_words(const uint64_t* bits, std::size_t stride, std::size_t n_leaves, std::size_t w0,
                         std::size_t w1, uint64_t n_rows, uint8_t* slot) {
#ifdef KORVANE_SLOTS_AVX512
    if (leaf_slots_vectorised()) return leaf_slots_avx512(bits, stride, n_leaves, w0, w1, n_rows, slot);
#endif
    return leaf_slots_of_words_portable(bits, stride, n_leaves, w0, w1, n_rows, slot);
}

bool leaf_slots_of_words_portable(const uint64_t* bits, std::size_t stride, std::size_t n_leaves, std::size_t w0,
                                  std::size_t w1, uint64_t n_rows, uint8_t* slot) {
    std::fill(slot, slot + (w1 - w0) * 64, uint8_t{0});
    uint64_t missing = 0;
    for (std::size_t w = w0; w < w1; ++w) {
        uint64_t seen = 0;
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const uint64_t word = bits[l * stride + w];
            seen |= word;
            for (uint64_t x = word; x != 0; x &= x - 1)
                slot[(w - w0) * 64 + static_cast<std::size_t>(std::countr_zero(x))] = static_cast<uint8_t>(l);
        }
        missing |= rows_of_word(w, n_rows) & ~seen;
    }
    return missing == 0;
}

void add_slot_sum_in_row_order(const uint8_t* slot, std::size_t lo, std::size_t hi, std::size_t n_rows,
                               const double* values, double* sums) {
    std::size_t i = lo;
    // Sixteen rows a step with no test between them: with the per-row
    // prefetch test and counter, one core took 0.18 ms for 200,000 hot rows
    // of 64 slots, 0.10-0.17 ms without.
    for (; i + SUM_STEP_ROWS <= hi; i += SUM_STEP_ROWS) {
        // One request per cache line: 8 values; the slots 64 a line, and only
        // this block's, which are found (the next block's may be being written).
        if (i + PREFETCH_ROWS + SUM_STEP_ROWS <= n_rows) {
            __builtin_prefetch(values + i + PREFETCH_ROWS);
            __builtin_prefetch(values + i + PREFETCH_ROWS + 8);
        }
        if ((i & 63) == 0 && i + PREFETCH_ROWS < hi) __builtin_prefetch(slot + i + PREFETCH_ROWS);
#pragma GCC unroll 16
        for (std::size_t k = 0; k < SUM_STEP_ROWS; ++k) sums[slot[i + k]] += values[i + k];
    }
    for (; i < hi; ++i) sums[slot[i]] += values[i];
}

}  // namespace korvane
