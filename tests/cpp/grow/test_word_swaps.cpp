#include "grow/word_swaps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

// The sweep written out row by row: each left row swaps with the front.
std::size_t swap_rows_one_by_one(std::vector<uint32_t>& r, std::size_t m, std::size_t begin, std::size_t end,
                                 const std::vector<uint64_t>& bits) {
    for (std::size_t i = begin; i < end; ++i)
        if ((bits[(i - begin) / 64] >> ((i - begin) % 64)) & 1) std::swap(r[m++], r[i]);
    return m;
}

// The vector form against the portable one and the row-by-row sweep, from
// fronts 0-1000 rows before the first word (the vector form needs 64), over
// 1-40 words, the last one whole or in part, with words empty, full, sparse,
// dense and half full; and a run of words whose right block grows from
// nothing past 64 rows on the way (a left run, then right rows), so the
// form changes word by word inside one call.
TEST(WordSwaps, EveryFormGivesTheRowByRowArrangement) {
    std::mt19937_64 rng(11);
    struct Density {
        std::string name;
        double p;
    };
    const Density densities[] = {{"empty", 0.0}, {"sparse", 0.05}, {"half", 0.5}, {"dense", 0.95}, {"full", 1.0}};
    for (std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{200}, std::size_t{1000}}) {
        for (std::size_t len : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{128},
                                std::size_t{1000}, std::size_t{2560}}) {
            for (const Density& d : densities) {
                const std::size_t begin = 1024 + 64 * 3;  // a word boundary past any gap
                const std::size_t m0 = begin - gap, end = begin + len;
                std::vector<uint32_t> rows(end + 100);  // rows past `end` must stay put
                std::iota(rows.begin(), rows.end(), 0u);
                std::shuffle(rows.begin(), rows.end(), rng);
                std::bernoulli_distribution left(d.p);
                std::vector<uint64_t> bits((len + 63) / 64, 0);
                for (std::size_t i = 0; i < len; ++i)
                    if (left(rng)) bits[i / 64] |= uint64_t{1} << (i % 64);
                std::vector<uint32_t> expected = rows;
                const std::size_t m = swap_rows_one_by_one(expected, m0, begin, end, bits);
                const std::string where = d.name + " gap " + std::to_string(gap) + " length " + std::to_string(len);
                for (bool portable : {true, false}) {
                    std::vector<uint32_t> got = rows;
                    EXPECT_EQ(swap_words(got.data(), m0, begin, end, bits.data(), end, portable), m) << where;
                    EXPECT_EQ(got, expected) << where << (portable ? " portable" : " vector");
                }
                // The same in stages of two words, each from the last's front.
                std::vector<uint32_t> staged = rows;
                std::size_t front = m0;
                for (std::size_t lo = begin; lo < end; lo += 128)
                    front = swap_words(staged.data(), front, lo, std::min(end, lo + 128),
                                       bits.data() + (lo - begin) / 64, end);
                EXPECT_EQ(front, m) << where;
                EXPECT_EQ(staged, expected) << where << " staged";
            }
        }
    }
    // From the start of a node: 100 left rows, then right ones, then coin
    // flips, so the right block is short for the first words and long later.
    const std::size_t n = 64 * 20 + 17;
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<uint64_t> bits((n + 63) / 64, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (i < 100 || (i >= 300 && (rng() & 1))) bits[i / 64] |= uint64_t{1} << (i % 64);
    std::vector<uint32_t> expected = rows, got = rows;
    const std::size_t m = swap_rows_one_by_one(expected, 0, 0, n, bits);
    EXPECT_EQ(swap_words(got.data(), 0, 0, n, bits.data(), n), m);
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace korvane
