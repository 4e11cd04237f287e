#include "split/honest_row_bins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace korvane;

namespace {

// Feature counts that end on every block width: 16s only, 16s and a tail
// of 8 + 4 + 2 + 1, tails alone.
const uint64_t kFeatureCounts[] = {1, 3, 7, 16, 31, 37, 200};

// The blocks as the count plans them: 16s from feature 0, then one block
// of each narrower width that fits.
std::vector<HonestBinBlock> plain_blocks(uint64_t nf) {
    std::vector<HonestBinBlock> out;
    uint64_t first = 0;
    for (uint64_t w = 16; w > 0; w /= 2)
        for (; first + w <= nf; first += w) out.push_back(HonestBinBlock{first, w});
    return out;
}

template <class Bin>
void expect_copy_matches_rows(uint64_t nf, uint32_t top) {
    const uint64_t n_rows = 300;
    std::mt19937 rng(7);
    std::vector<Bin> row_major(n_rows * nf);
    for (Bin& b : row_major) b = Bin(rng() % (top + 1));
    // A node's rows in node order: a shuffled subset with no pattern.
    std::vector<uint32_t> rows(n_rows);
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(111);
    const std::size_t n = rows.size();
    std::vector<Bin> out(n * nf, Bin(0xAB));
    // Two ranges, as two gathering tasks write them.
    copy_honest_bins(row_major.data(), nf, rows, 0, 40, out.data());
    copy_honest_bins(row_major.data(), nf, rows, 40, n, out.data());
    std::vector<int> seen(n * nf, 0);
    for (uint64_t f = 0; f < nf; ++f) {
        const HonestBinBlock b = honest_bin_block(f, nf);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = b.first * n + i * b.width + (f - b.first);
            ASSERT_LT(at, out.size());
            ASSERT_EQ(out[at], row_major[uint64_t(rows[i]) * nf + f])
                << nf << " features, feature " << f << ", row " << i << ", " << sizeof(Bin) << "-byte bins";
            ++seen[at];
        }
    }
    // Every slot of the copy belongs to exactly one (row, feature).
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int k) { return k == 1; })) << nf;
}

}  // namespace

TEST(HonestRowBins, BlocksAreTheCountsBlocks) {
    for (uint64_t nf : kFeatureCounts) {
        for (const HonestBinBlock& b : plain_blocks(nf))
            for (uint64_t f = b.first; f < b.first + b.width; ++f) {
                const HonestBinBlock got = honest_bin_block(f, nf);
                EXPECT_EQ(got.first, b.first) << nf << " features, feature " << f;
                EXPECT_EQ(got.width, b.width) << nf << " features, feature " << f;
            }
    }
}

TEST(HonestRowBins, CopyHoldsEachRowsBinsInNodeOrder) {
    for (uint64_t nf : kFeatureCounts) {
        expect_copy_matches_rows<uint8_t>(nf, 255);
        expect_copy_matches_rows<uint16_t>(nf, 0xFFFF);
    }
}
