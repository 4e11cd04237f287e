// The seeded random-number generator: a ChaCha keystream read as 32-bit
// words.
//
// All training randomness comes from generators of this kind, each seeded
// from a 64-bit value, so a model is reproducible for its seed on any
// machine and thread count. The key is expanded from the seed with the
// PCG32 step (an LCG step followed by the XSH-RR output of the new state,
// eight times, little-endian); the block counter is 64 bits starting at 0
// and the stream (nonce) is zero.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvane::platform {

using ChaChaKey = std::array<std::uint32_t, 8>;
using ChaChaState = std::array<std::uint32_t, 16>;

// The ChaCha block function: `rounds` rounds (an even number) over `input`,
// plus the input. Exposed for the published test vectors.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// The same function one word at a time: the reference the tests hold the
// vectorised chacha_block to.
ChaChaState chacha_block_portable(const ChaChaState& input, int rounds);

// The 32-byte key of the seed, as eight little-endian words.
ChaChaKey pcg32_seed_expansion(std::uint64_t seed);

// The block function's input for `key` at block `counter` (stream 0).
inline ChaChaState chacha_input(const ChaChaKey& key, std::uint64_t counter) {
    ChaChaState input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
    for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    return input;
}

// Blocks first, first + 1, ... of the keystream of `key` into `out`, on the
// worker pool: each block depends on its counter alone.
void chacha_blocks(const ChaChaKey& key, std::uint64_t first, int rounds, std::span<ChaChaState> out);

template <int Rounds>
class ChaChaRng {
    static_assert(Rounds > 0 && Rounds % 2 == 0, "ChaCha runs double rounds");

public:
    explicit ChaChaRng(std::uint64_t seed) : key_(pcg32_seed_expansion(seed)) {}
    explicit ChaChaRng(const ChaChaKey& key) : key_(key) {}

    std::uint32_t next_u32() {
        if (index_ == buffer_.size()) refill();
        return buffer_[index_++];
    }

    // Two consecutive words, the earlier one in the low half.
    std::uint64_t next_u64() {
        std::uint64_t lo = next_u32();
        std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }

    // Uniform in [0, 1) with 53 random bits: (next_u64 >> 11) * 2^-53.
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    // Uniform integer in [0, n) by Lemire's multiply-and-reject. Ranges that
    // fit in 32 bits draw 32-bit words, wider ranges 64-bit ones; so a
    // caller's integer type never changes the stream. n must be positive.
    std::uint64_t uniform_below(std::uint64_t n) {
        if (n == 0) throw std::invalid_argument("uniform_below: empty range");
        if (n <= UINT32_MAX) return uniform_below_u32(static_cast<std::uint32_t>(n));
        return uniform_below_u64(n);
    }

    // Uniform integer in [lo, hi); requires lo < hi.
    std::uint64_t uniform_range(std::uint64_t lo, std::uint64_t hi) {
        if (hi <= lo) throw std::invalid_argument("uniform_range: empty range");
        return lo + uniform_below(hi - lo);
    }

    // The generator's partial Fisher-Yates shuffle over the whole list:
    // positions 0, 1, ..., n-1 in turn, each swapped with a uniform position
    // in [0, position] (position 0 draws too).
    template <class T>
    void shuffle(std::span<T> items) {
        swap_with_draws(items, items.size(), [&](std::size_t i) { return uniform_below(std::uint64_t(i) + 1); });
    }

    // The first k steps of a Fisher-Yates shuffle from the front: positions
    // 0, 1, ..., k-1 in turn, each swapped with a uniform position in
    // [position, n) (k at most n = items.size()).
    template <class T>
    void partial_shuffle(std::span<T> items, std::size_t k) {
        const std::size_t n = items.size();
        swap_with_draws(items, std::min(k, n), [&](std::size_t i) { return uniform_range(i, n); });
    }

    std::uint64_t block_counter() const { return counter_; }

private:
    // A swap loop of at least this many draws has its keystream made ahead
    // on the worker pool: one block of 16 words costs ~80 ns on one core,
    // half of a million-row shuffle's time.
    static constexpr std::size_t kBlocksAheadMinDraws = 65536;

    // Draws ahead of the swaps: how many random positions are in flight.
    // Over a list larger than the cache each swap waits on a line from
    // memory; 32 fetches started in turn keep the swaps from waiting. The
    // draws depend on the position alone, never on the items, so drawing
    // ahead leaves the stream and every swap as a draw-then-swap loop makes
    // them.
    static constexpr std::size_t kDrawsAhead = 32;

    // For i = 0 .. k-1: swap items i and draw(i), the draws made in order.
    template <class T, class Draw>
    void swap_with_draws(std::span<T> items, std::size_t k, Draw draw) {
        // A draw takes one word below 2^32 positions (two beyond), and a
        // rejection one more, rarely: the blocks for that many, plus some.
        // Past them the stream goes on block by block as always.
        if (k >= kBlocksAheadMinDraws) make_blocks_ahead(((items.size() > UINT32_MAX ? 2 : 1) * k + k / 64) / 16 + 2);
        struct DropBlocks {
            std::vector<ChaChaState>& blocks;
            ~DropBlocks() { std::vector<ChaChaState>().swap(blocks); }
        } drop{ahead_blocks_};
        std::size_t ahead[kDrawsAhead];
        std::size_t drawn = 0;
        auto draw_next = [&] {
            const auto j = static_cast<std::size_t>(draw(drawn));
            __builtin_prefetch(items.data() + j, 1);
            ahead[drawn % kDrawsAhead] = j;
            ++drawn;
        };
        while (drawn < k && drawn < kDrawsAhead) draw_next();
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t j = ahead[i % kDrawsAhead];
            if (drawn < k) draw_next();  // refills the slot just read
            using std::swap;
            swap(items[i], items[j]);
        }
    }

    std::uint32_t uniform_below_u32(std::uint32_t s) {
        std::uint64_t m = std::uint64_t(next_u32()) * s;
        auto low = static_cast<std::uint32_t>(m);
        if (low < s) {
            std::uint32_t threshold = (0u - s) % s;  // 2^32 mod s
            while (low < threshold) {
                m = std::uint64_t(next_u32()) * s;
                low = static_cast<std::uint32_t>(m);
            }
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

    std::uint64_t uniform_below_u64(std::uint64_t s) {
        unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * s;
        auto low = static_cast<std::uint64_t>(m);
        if (low < s) {
            std::uint64_t threshold = (0ull - s) % s;  // 2^64 mod s
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next_u64()) * s;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }

    void refill() {
        const std::uint64_t made = counter_ - ahead_first_;
        buffer_ = made < ahead_blocks_.size() ? ahead_blocks_[made] : chacha_block(chacha_input(key_, counter_), Rounds);
        ++counter_;
        index_ = 0;
    }

    // The next `count` blocks (from counter_), made ahead in parallel; refill
    // takes them in turn, the same words it would make one by one.
    void make_blocks_ahead(std::size_t count) {
        ahead_first_ = counter_;
        ahead_blocks_.resize(count);
        chacha_blocks(key_, ahead_first_, Rounds, ahead_blocks_);
    }

    ChaChaKey key_;
    std::uint64_t counter_ = 0;
    ChaChaState buffer_{};
    std::size_t index_ = 16;
    std::vector<ChaChaState> ahead_blocks_;  // blocks ahead_first_, ... (only during a long swap loop)
    std::uint64_t ahead_first_ = 0;
};

// The generator every part of the system uses.
using Rng = ChaChaRng<12>;

}  // namespace korvane::platform
