#include "platform/rng.hpp"

#include <bit>

#include "platform/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::platform {

namespace {

inline void quarter_round(ChaChaState& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaState chacha_block_portable(const ChaChaState& input, int rounds) {
    ChaChaState x = input;
    for (int r = 0; r < rounds; r += 2) {
        // Column round, then diagonal round.
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
    return x;
}

#if defined(__SSE2__)

namespace {

template <int N>
inline __m128i rotl(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// The four quarter rounds of a column (or, on rotated rows, a diagonal)
// round side by side: lane i of rows a, b, c, d holds one quarter round's
// words.
inline void quarter_rounds(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b);
    d = rotl<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b);
    d = rotl<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl<7>(_mm_xor_si128(b, c));
}

}  // namespace

// The state's four rows in four registers: the same additions, xors and
// rotations on the same words as the portable form (the shuffles only move
// the diagonals into lanes), so every output word is the same. A tree's
// shuffle of its rows draws a block per 16 rows: on small data that was
// over 1% of a fit.
ChaChaState chacha_block(const ChaChaState& input, int rounds) {
    const auto* in = reinterpret_cast<const __m128i*>(input.data());
    const __m128i a0 = _mm_loadu_si128(in), b0 = _mm_loadu_si128(in + 1);
    const __m128i c0 = _mm_loadu_si128(in + 2), d0 = _mm_loadu_si128(in + 3);
    __m128i a = a0, b = b0, c = c0, d = d0;
    for (int r = 0; r < rounds; r += 2) {
        quarter_rounds(a, b, c, d);
        // Lane i takes words (i, 4 + (i+1)%4, 8 + (i+2)%4, 12 + (i+3)%4).
        b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
        c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
        d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
        quarter_rounds(a, b, c, d);
        b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
        c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
        d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
    }
    ChaChaState x;
    auto* out = reinterpret_cast<__m128i*>(x.data());
    _mm_storeu_si128(out, _mm_add_epi32(a, a0));
    _mm_storeu_si128(out + 1, _mm_add_epi32(b, b0));
    _mm_storeu_si128(out + 2, _mm_add_epi32(c, c0));
    _mm_storeu_si128(out + 3, _mm_add_epi32(d, d0));
    return x;
}

#else

ChaChaState chacha_block(const ChaChaState& input, int rounds) { return chacha_block_portable(input, rounds); }

#endif

void chacha_blocks(const ChaChaKey& key, std::uint64_t first, int rounds, std::span<ChaChaState> out) {
    // 256 blocks (16 KiB) a task.
    parallel_for(0, out.size(), 256, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) out[b] = chacha_block(chacha_input(key, first + b), rounds);
    });
}

ChaChaKey pcg32_seed_expansion(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    ChaChaKey key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        state = state * kMul + kInc;
        // XSH-RR output of the new state.
        auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        auto rot = static_cast<int>(state >> 59);
        word = std::rotr(xorshifted, rot);
    }
    return key;
}

}  // namespace korvane::platform
