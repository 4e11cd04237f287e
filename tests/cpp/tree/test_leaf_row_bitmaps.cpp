#include "tree/leaf_row_bitmaps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace korvane;

namespace {

// Leaves of rows 0 .. n-1, each row's leaf drawn at random (leaf 2 empty),
// each leaf's rows listed in a shuffled order as a grower's buffer holds them.
struct RandomLeaves {
    std::vector<uint32_t> leaf_of;
    std::vector<std::vector<uint32_t>> rows;
};

RandomLeaves random_leaves(uint64_t n, std::size_t n_leaves, uint32_t seed) {
    std::mt19937 rng(seed);
    RandomLeaves out{std::vector<uint32_t>(n), std::vector<std::vector<uint32_t>>(n_leaves)};
    for (uint64_t r = 0; r < n; ++r) {
        uint32_t l = rng() % n_leaves;
        if (l == 2 && n_leaves > 3) l = 3;
        out.leaf_of[r] = l;
        out.rows[l].push_back(uint32_t(r));
    }
    for (auto& rows : out.rows) std::shuffle(rows.begin(), rows.end(), rng);
    return out;
}

}  // namespace

// Each leaf's marks hold exactly its rows, within the words reported; a
// row past the end is refused.
TEST(LeafRowBitmaps, MarksHoldTheLeafsRows) {
    const uint64_t n = 1000;
    const std::size_t words = (n + 63) / 64;
    RandomLeaves leaves = random_leaves(n, 5, 1);
    for (std::size_t l = 0; l < 5; ++l) {
        std::vector<uint64_t> bits(words, 0);
        const auto marked = mark_rows(leaves.rows[l], n, bits.data());
        ASSERT_TRUE(marked.has_value());
        for (uint64_t r = 0; r < n; ++r)
            ASSERT_EQ((bits[r / 64] >> (r % 64)) & 1, leaves.leaf_of[r] == l ? 1u : 0u) << "leaf " << l << " row " << r;
        for (std::size_t w = 0; w < words; ++w)
            if (w < marked->first || w >= marked->end) {
                EXPECT_EQ(bits[w], 0u) << "leaf " << l;
            }
        if (leaves.rows[l].empty()) {
            EXPECT_EQ(marked->first, marked->end);
        }
    }
    std::vector<uint64_t> bits(words, 0);
    const std::vector<uint32_t> past{3, uint32_t(n), 5};
    EXPECT_FALSE(mark_rows(past, n, bits.data()).has_value());
    const std::vector<uint32_t> last{uint32_t(n - 1)};
    const auto end = mark_rows(last, n, bits.data());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->end, words);
}

// Both forms give each row its leaf's slot, over a stretch of words that
// starts past word 0 and ends in a partial last word; a row no leaf holds
// is reported.
TEST(LeafRowBitmaps, SlotsOfEveryRowFromTheLeavesWords) {
    for (std::size_t n_leaves : {1u, 7u, 64u}) {
        const uint64_t n = 64 * 9 + 13;
        const std::size_t words = (n + 63) / 64;
        RandomLeaves leaves = random_leaves(n, n_leaves, uint32_t(n_leaves));
        std::vector<uint64_t> bits(n_leaves * words, 0);
        for (std::size_t l = 0; l < n_leaves; ++l) ASSERT_TRUE(mark_rows(leaves.rows[l], n, bits.data() + l * words));
        for (bool vector_form : {false, true}) {
            SCOPED_TRACE(std::to_string(n_leaves) + " leaves, vector form " + std::to_string(vector_form));
            if (vector_form && !leaf_slots_vectorised()) continue;
            auto slots = vector_form ? leaf_slots_of_words : leaf_slots_of_words_portable;
            std::vector<uint8_t> slot(words * 64, 0xEE);
            ASSERT_TRUE(slots(bits.data(), words, n_leaves, 2, words, n, slot.data()));
            for (uint64_t r = 128; r < n; ++r) ASSERT_EQ(slot[r - 128], leaves.leaf_of[r]) << "row " << r;
            // One row taken out of its leaf: that stretch misses a row.
            const uint64_t gone = n - 1;
            std::vector<uint64_t> holed = bits;
            holed[leaves.leaf_of[gone] * words + gone / 64] &= ~(uint64_t{1} << (gone % 64));
            EXPECT_FALSE(slots(holed.data(), words, n_leaves, words - 1, words, n, slot.data()));
            EXPECT_TRUE(slots(holed.data(), words, n_leaves, 0, words - 1, n, slot.data()));
        }
    }
}

// The sums in row order over slots, block after block (a block's end not on
// a step of the unrolled loop, and a last short block), match one pass over
// the rows bit for bit, as two chains apart.
TEST(LeafRowBitmaps, SlotSumsAddInRowOrder) {
    std::mt19937 rng(4);
    for (const uint64_t n : {uint64_t{7}, uint64_t{5000}, uint64_t{9001}}) {
        std::vector<uint8_t> slot(n);
        std::vector<double> grad(n), hess(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Runs of one slot as well as scattered ones.
            slot[i] = i % 700 < 300 ? uint8_t(5) : uint8_t(rng() % 9);
            grad[i] = (double(rng() % 1000) - 500.0) / double(1 + rng() % 997);
            hess[i] = std::ldexp(1.0 + double(rng() % 1000) / 7.0, -int(rng() % 60));
        }
        std::vector<double> G(9, 0.0), H(9, 0.0);
        for (uint64_t i = 0; i < n; ++i) {
            G[slot[i]] += grad[i];
            H[slot[i]] += hess[i];
        }
        std::vector<double> got_g(9, 0.0), got_h(9, 0.0);
        for (uint64_t lo = 0; lo < n; lo += 1500) {
            add_slot_sum_in_row_order(slot.data(), lo, std::min(n, lo + 1500), n, grad.data(), got_g.data());
            add_slot_sum_in_row_order(slot.data(), lo, std::min(n, lo + 1500), n, hess.data(), got_h.data());
        }
        for (std::size_t s = 0; s < 9; ++s) {
            EXPECT_EQ(std::bit_cast<uint64_t>(got_g[s]), std::bit_cast<uint64_t>(G[s])) << n << " rows, slot " << s;
            EXPECT_EQ(std::bit_cast<uint64_t>(got_h[s]), std::bit_cast<uint64_t>(H[s])) << n << " rows, slot " << s;
        }
    }
}
