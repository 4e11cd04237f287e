#include "platform/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace kp = korvane::platform;

namespace {

// Little-endian words of a hex byte string.
std::vector<std::uint32_t> words_of_hex(const std::string& hex) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
        std::uint32_t w = 0;
        for (int b = 3; b >= 0; --b) w = (w << 8) | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
        out.push_back(w);
    }
    return out;
}

template <int R>
std::vector<std::uint32_t> take_words(kp::ChaChaRng<R>& rng, std::size_t n) {
    std::vector<std::uint32_t> out(n);
    for (auto& w : out) w = rng.next_u32();
    return out;
}

}  // namespace

TEST(ChaChaBlock, MatchesPublishedBlockFunctionVector) {
    // Key 00 01 .. 1f, counter 1, nonce 00000009 0000004a 00000000.
    kp::ChaChaState in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (std::uint32_t i = 0; i < 8; ++i) {
        std::uint32_t b = 4 * i;
        in[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    in[12] = 1;
    in[13] = 0x09000000;
    in[14] = 0x4a000000;
    in[15] = 0;
    kp::ChaChaState expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(kp::chacha_block(in, 20), expected);
}

// The vectorised block equals the word-at-a-time one on every word, for
// states of all-zero, all-one and random bits (carries and wrap-arounds in
// every lane) and every round count the generators use.
TEST(ChaChaBlock, VectorisedMatchesPortable) {
    std::vector<kp::ChaChaState> states(2);
    states[0].fill(0);
    states[1].fill(0xffffffffu);
    std::uint64_t z = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < 64; ++k) {
        kp::ChaChaState s;
        for (auto& w : s) {
            z = z * 6364136223846793005ull + 1442695040888963407ull;
            w = static_cast<std::uint32_t>(z >> 32);
        }
        states.push_back(s);
    }
    for (int rounds : {2, 8, 12, 20})
        for (std::size_t i = 0; i < states.size(); ++i)
            EXPECT_EQ(kp::chacha_block(states[i], rounds), kp::chacha_block_portable(states[i], rounds))
                << rounds << " rounds, state " << i;
}

TEST(ChaChaRng, ZeroKeyKeystreamMatchesPublishedVectors) {
    // The first two blocks of the 20-round keystream with zero key and nonce:
    // checks the block function and the 64-bit counter from 0.
    kp::ChaChaRng<20> rng(kp::ChaChaKey{});
    auto expected = words_of_hex(
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
        "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
        "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
    EXPECT_EQ(take_words(rng, 32), expected);
    EXPECT_EQ(rng.block_counter(), 2u);
}

TEST(ChaChaRng, TwelveRoundZeroKeyVector) {
    kp::ChaChaRng<12> rng(kp::ChaChaKey{});
    auto expected = words_of_hex(
        "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
        "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
    EXPECT_EQ(take_words(rng, 16), expected);
}

TEST(ChaChaRng, Pcg32SeedExpansion) {
    struct Case {
        std::uint64_t seed;
        kp::ChaChaKey key;
    };
    const Case cases[] = {
        {0, {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}},
        {1, {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212, 0x1bfb6673}},
        {42, {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4}},
        {UINT64_MAX,
         {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043}},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::pcg32_seed_expansion(c.seed), c.key) << c.seed;
}

TEST(ChaChaRng, SeededStreamAcrossBlocks) {
    // 20-round keystream under the key expanded from seed 42, as computed by
    // an independent ChaCha20 implementation.
    kp::ChaChaRng<20> rng(42);
    auto w = take_words(rng, 34);
    EXPECT_EQ(w[0], 0xd7b54878u);
    EXPECT_EQ(w[1], 0x8398bc11u);
    EXPECT_EQ(w[2], 0xa3176399u);
    EXPECT_EQ(w[3], 0x6902c9f9u);
    EXPECT_EQ(w[15], 0x7290410du);
    EXPECT_EQ(w[16], 0x79c72ca2u);
    EXPECT_EQ(w[17], 0x101ceec9u);
    EXPECT_EQ(w[32], 0x2325a243u);
    EXPECT_EQ(w[33], 0x452ea199u);
}

TEST(ChaChaRng, NextU64PutsEarlierWordLow) {
    for (std::size_t skip : {0u, 1u, 15u}) {  // 15: the pair straddles two blocks
        kp::Rng a(7), b(7);
        for (std::size_t i = 0; i < skip; ++i) a.next_u32(), b.next_u32();
        std::uint64_t lo = b.next_u32(), hi = b.next_u32();
        EXPECT_EQ(a.next_u64(), lo | hi << 32) << skip;
        EXPECT_EQ(a.next_u32(), b.next_u32());
    }
}

TEST(ChaChaRng, SameSeedSameStreamOtherSeedOther) {
    kp::Rng a(123), b(123), c(124);
    auto wa = take_words(a, 100), wb = take_words(b, 100), wc = take_words(c, 100);
    EXPECT_EQ(wa, wb);
    EXPECT_NE(wa, wc);
}

TEST(ChaChaRng, NextF64Uses53HighBits) {
    kp::Rng a(9), b(9);
    for (int i = 0; i < 1000; ++i) {
        double u = a.next_f64();
        EXPECT_EQ(u, double(b.next_u64() >> 11) / 9007199254740992.0);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

// Plain multiply-and-reject over the raw 32-bit words, for comparison.
std::uint32_t reference_below_u32(kp::Rng& raw, std::uint32_t s) {
    const std::uint64_t limit = (std::uint64_t(1) << 32) % s;
    for (;;) {
        std::uint64_t m = std::uint64_t(raw.next_u32()) * s;
        if ((m & 0xffffffffu) >= limit) return std::uint32_t(m >> 32);
    }
}

TEST(ChaChaRng, UniformBelowMatchesMultiplyAndReject) {
    // 2^31 + 1 rejects almost half of the words, so the loop is exercised.
    const std::uint32_t bounds[] = {1, 2, 3, 7, 1000, 0x80000001u, 0xffffffffu};
    for (std::uint32_t s : bounds) {
        kp::Rng a(5), raw(5);
        for (int i = 0; i < 2000; ++i) {
            std::uint64_t v = a.uniform_below(s);
            ASSERT_LT(v, s);
            ASSERT_EQ(v, reference_below_u32(raw, s)) << s << " draw " << i;
        }
        // Both consumed exactly the same words.
        EXPECT_EQ(a.next_u32(), raw.next_u32());
    }
}

TEST(ChaChaRng, WideRangesDrawSixtyFourBitWords) {
    const std::uint64_t n = std::uint64_t(1) << 40 | 12345;
    kp::Rng a(11), raw(11);
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t v = a.uniform_below(n);
        ASSERT_LT(v, n);
        // 2^64 mod n is tiny, so rejections do not happen with this stream.
        unsigned __int128 m = static_cast<unsigned __int128>(raw.next_u64()) * n;
        ASSERT_EQ(v, std::uint64_t(m >> 64));
    }
    EXPECT_EQ(a.uniform_range(10, 11), 10u);
    EXPECT_THROW(a.uniform_below(0), std::invalid_argument);
    EXPECT_THROW(a.uniform_range(4, 4), std::invalid_argument);
}

TEST(ChaChaRng, UniformBelowIsUnbiased) {
    kp::Rng rng(2024);
    const std::uint32_t n = 6;
    const int draws = 60000;
    std::vector<int> counts(n);
    for (int i = 0; i < draws; ++i) ++counts[rng.uniform_below(n)];
    double chi2 = 0.0, e = double(draws) / n;
    for (int c : counts) chi2 += (c - e) * (c - e) / e;
    EXPECT_LT(chi2, 25.0);  // 5 degrees of freedom: p < 0.001 above 20.5
}

TEST(ChaChaRng, ShuffleSwapsEachPositionWithEarlierOne) {
    // Long lists take their keystream made ahead in parallel, from a
    // generator part-way through a block (the pre-drawn words).
    for (std::size_t n : {0u, 1u, 2u, 10u, 257u, 50000u, 65536u, 200000u}) {
        std::vector<int> v(n), expected(n);
        std::iota(v.begin(), v.end(), 0);
        std::iota(expected.begin(), expected.end(), 0);
        kp::Rng a(3), raw(3);
        for (int w = 0; w < (n > 50000 ? 3 : 0); ++w) ASSERT_EQ(a.next_u32(), raw.next_u32());
        a.shuffle(std::span<int>(v));
        for (std::size_t i = 0; i < n; ++i) std::swap(expected[i], expected[raw.uniform_below(i + 1)]);
        EXPECT_EQ(v, expected) << n;
        // Position 0 draws too: one word per position.
        EXPECT_EQ(a.next_u32(), raw.next_u32()) << n;
        std::sort(v.begin(), v.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], int(i));
    }
}

TEST(ChaChaRng, PartialShuffleIsTheDrawThenSwapLoop) {
    // The swaps run behind the draws; each step must still swap with the
    // draw of its own position, and the stream must end where the plain
    // loop leaves it. k around the draws in flight, all of n, and past n
    // (which stops at n).
    struct Case {
        std::size_t n, k;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{10, 0}, Case{10, 3}, Case{40, 31}, Case{40, 32},
                         Case{40, 33}, Case{40, 40}, Case{40, 41}, Case{70000, 35000}, Case{70000, 65536},
                         Case{300000, 150000}}) {
        std::vector<int> v(c.n), expected(c.n);
        std::iota(v.begin(), v.end(), 0);
        std::iota(expected.begin(), expected.end(), 0);
        kp::Rng a(5), raw(5);
        a.partial_shuffle(std::span<int>(v), c.k);
        for (std::size_t i = 0; i < std::min(c.k, c.n); ++i) std::swap(expected[i], expected[raw.uniform_range(i, c.n)]);
        EXPECT_EQ(v, expected) << c.n << " " << c.k;
        EXPECT_EQ(a.next_u32(), raw.next_u32()) << c.n << " " << c.k;
    }
}

TEST(ChaChaRng, ShuffleReachesEveryPermutationEvenly) {
    kp::Rng rng(77);
    std::map<std::vector<int>, int> seen;
    const int trials = 24000;
    for (int t = 0; t < trials; ++t) {
        std::vector<int> v{0, 1, 2, 3};
        rng.shuffle(std::span<int>(v));
        ++seen[v];
    }
    ASSERT_EQ(seen.size(), 24u);
    for (const auto& [perm, count] : seen) {
        EXPECT_GT(count, 800);
        EXPECT_LT(count, 1200);
    }
}
