#include "grow/row_leaf_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/parallel.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {
namespace {

// The placement as one pass over the list, later ranges last.
std::vector<uint32_t> placed_in_one_pass(const std::vector<uint32_t>& rows, const std::vector<LeafRowRange>& leaves,
                                         uint64_t n) {
    std::vector<uint32_t> leaf_of(n, NOT_PLACED);
    for (const LeafRowRange& leaf : leaves)
        for (uint64_t p = leaf.start; p < leaf.end; ++p) leaf_of[rows[p]] = leaf.id;
    return leaf_of;
}

struct PlacementCase {
    std::string name;
    uint64_t n;          // rows of the data
    uint64_t listed;     // length of the row buffer
    bool repeated;       // rows drawn with replacement: one row in several leaves
    std::vector<uint64_t> cuts;  // leaf boundaries inside the buffer
};

// Every row gets the id of the last range listing it and the unlisted rows
// NOT_PLACED, on 1 and 8 threads, in one pass and sorted by row-id range
// (from 0 rows on): with leaves that span several pieces, empty leaves, a
// row-id range cut short by the row count and rows listed in two leaves.
TEST(RowLeafPlacement, MatchesOnePassOverTheList) {
    const std::vector<PlacementCase> cases{
        {"short_list", 5000, 5000, false, {1, 2, 1000, 4000}},
        {"every_row_once", 300000, 300000, false, {0, 0, 70000, 70001, 200000, 299999}},
        {"sampled_rows", 200003, 120000, false, {65536, 65536, 100000}},
        {"repeated_rows", 150000, 250000, true, {10, 131072, 131073, 249999}},
        {"one_leaf", 131072, 131072, false, {}},
    };
    for (const PlacementCase& pc : cases) {
        std::mt19937_64 rng(3);
        std::vector<uint32_t> rows(pc.listed);
        if (pc.repeated) {
            std::uniform_int_distribution<uint32_t> pick(0, uint32_t(pc.n - 1));
            for (auto& r : rows) r = pick(rng);
        } else {
            std::vector<uint32_t> all(pc.n);
            std::iota(all.begin(), all.end(), 0u);
            std::shuffle(all.begin(), all.end(), rng);
            std::copy_n(all.begin(), pc.listed, rows.begin());
        }
        std::vector<LeafRowRange> leaves;
        uint64_t at = 0;
        uint32_t id = 7;
        for (uint64_t cut : pc.cuts) {
            leaves.push_back(LeafRowRange{at, cut, id});
            at = cut;
            id += 2;
        }
        leaves.push_back(LeafRowRange{at, pc.listed, id});
        // Later leaves listed first: the order of the list, not of the buffer, decides.
        std::reverse(leaves.begin(), leaves.end());
        const std::vector<uint32_t> expected = placed_in_one_pass(rows, leaves, pc.n);
        for (size_t threads : {size_t{1}, size_t{8}})
        for (uint64_t sorted_from : {uint64_t{0}, PLACE_PARALLEL_MIN_ROWS}) {
            platform::PoolScope pool(threads);
            std::vector<uint32_t> got(pc.n, 12345);
            place_leaf_rows(rows, leaves, got, sorted_from);
            ASSERT_EQ(got, expected) << pc.name << " threads " << threads << " sorted from " << sorted_from;
        }
        if (pc.repeated) {
            // The case must really list a row in two leaves.
            std::vector<uint32_t> first(pc.n, NOT_PLACED);
            bool twice = false;
            for (const LeafRowRange& leaf : leaves)
                for (uint64_t p = leaf.start; p < leaf.end; ++p) {
                    twice = twice || (first[rows[p]] != NOT_PLACED && first[rows[p]] != leaf.id);
                    first[rows[p]] = leaf.id;
                }
            EXPECT_TRUE(twice) << pc.name;
        }
    }
}

}  // namespace
}  // namespace korvane
