#include "platform/rng.hpp"

#include <bit>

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

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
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
