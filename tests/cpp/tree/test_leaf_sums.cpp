/*
 * Compares the leaf-sum functions with one plain serial loop, down to the last bit of each sum. A
 * case draws leaf ids, gradients and Hessians from a fixed seed, lets reference_sums build the
 * expected LeafSums, then calls the function under test on the same arrays. One test sums over a
 * list of rows, varying its shape, the thread count and the length where the parallel road starts.
 * Another sums over all rows without a list, and the last checks that arrays of unequal length are
 * refused.
 */
#include "tree/leaf_sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "platform/parallel.hpp"

namespace korvane {
namespace {

// The plain pass the parallel sums must reproduce bit for bit.
LeafSums reference_sums(std::span<const uint32_t> leaf_of, std::span<const uint32_t> rows,
                        std::span<const double> grad, std::span<const double> hess,
                        std::size_t n_nodes, std::vector<uint8_t>& in_subset) {
    LeafSums out{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                 std::vector<uint32_t>(n_nodes, 0)};
    // Floating-point addition is not associative, so the order of this loop is part of the
    // expected result: each node adds its rows in the order the list names them.
    for (uint32_t r : rows) {
        // A row id past the end is dropped before anything is indexed, so it adds to no sum and
        // sets no mark. The foreign_rows case depends on this.
        if (r >= leaf_of.size()) continue;
        out.grad[leaf_of[r]] += grad[r];
        out.hess[leaf_of[r]] += hess[r];
        // A row listed three times adds its gradient three times and counts as 3, while its mark
        // below stays 1.
        out.count[leaf_of[r]] += 1;
        in_subset[r] = 1;
    }
    return out;
}

// All is 0..n-1 in order, ShuffledSubset a random permutation cut to length, Bootstrap draws with
// replacement so rows repeat, and WithForeignRows puts ids past the data among valid ones.
enum class List { All, ShuffledSubset, Bootstrap, WithForeignRows };

struct SumCase {
    std::string name;
    uint64_t n_rows;
    // Must not exceed n_rows: the list is cut with resize, which would pad a longer one with row
    // 0.
    uint64_t list_length;
    List list;
    std::size_t n_nodes;
};

// Sums of non-dyadic gradients show their order in the last bits: every
// list shape, around the length where the gathered road starts, on 1 and 8
// threads, with that road on from the case's length and off.
TEST(LeafSums, MatchOnePassOverTheList) {
    // 16 * 16384 is 262144, so the cases on either side of the switch list 262143 and 262144 rows,
    // both cut from 300000.
    const std::size_t PARALLEL_FROM = 16 * 16384;
    const std::vector<SumCase> cases{
        {"short_serial", 1000, 1000, List::All, 7},
        {"just_below_parallel", 300000, PARALLEL_FROM - 1, List::ShuffledSubset, 15},
        {"parallel", 300000, PARALLEL_FROM, List::ShuffledSubset, 15},
        {"all_rows", 300000, 300000, List::All, 127},
        {"bootstrap", 300000, 300000, List::Bootstrap, 63},
        {"foreign_rows", 300000, 290001, List::WithForeignRows, 31},
        {"one_leaf_takes_all", 280000, 280000, List::All, 1},
    };
    for (const SumCase& sc : cases) {
        // Reseeded for each case, so adding or reordering cases leaves the data of the others
        // unchanged.
        std::mt19937_64 rng(5);
        std::vector<uint32_t> leaf_of(sc.n_rows);
        // The distribution includes both ends, hence n_nodes - 1 as the highest id.
        std::uniform_int_distribution<uint32_t> node(0, uint32_t(sc.n_nodes - 1));
        for (auto& l : leaf_of) l = node(rng);
        std::vector<double> g(sc.n_rows), h(sc.n_rows);
        std::normal_distribution<double> z(0.0, 1.0);
        for (uint64_t i = 0; i < sc.n_rows; ++i) {
            g[i] = z(rng);
            h[i] = 0.25 + std::abs(z(rng));
        }
        std::vector<uint32_t> rows(sc.n_rows);
        std::iota(rows.begin(), rows.end(), 0u);
        if (sc.list == List::ShuffledSubset) std::shuffle(rows.begin(), rows.end(), rng);
        if (sc.list == List::Bootstrap) {
            std::uniform_int_distribution<uint32_t> pick(0, uint32_t(sc.n_rows - 1));
            for (auto& r : rows) r = pick(rng);
        }
        // Cutting after the shuffle leaves a random subset without repeats; cutting first would
        // only keep the lowest row ids.
        rows.resize(sc.list_length);
        // Entries 0, 7, 14 and so on become n_rows + i. The first is exactly 300000, the smallest
        // id that is out of range.
        if (sc.list == List::WithForeignRows)
            for (std::size_t i = 0; i < rows.size(); i += 7) rows[i] = uint32_t(sc.n_rows + i);
        std::vector<uint8_t> want_subset(sc.n_rows, 0);
        const LeafSums want = reference_sums(leaf_of, rows, g, h, sc.n_nodes, want_subset);
        for (std::size_t threads : {std::size_t{1}, std::size_t{8}})
        for (std::size_t from : {PARALLEL_FROM, LEAF_SUMS_PARALLEL_NEVER}) {
            platform::PoolScope scope(threads);
            // Fresh marks for each run, since marks left by an earlier run would hide rows this
            // one failed to mark.
            std::vector<uint8_t> in_subset(sc.n_rows, 0);
            const LeafSums got = leaf_sums_in_list_order(leaf_of, rows, g, h, sc.n_nodes, in_subset, from);
            const std::string where = sc.name + " threads " + std::to_string(threads) + " parallel from " +
                                      std::to_string(from);
            ASSERT_EQ(got.count, want.count) << where;
            ASSERT_EQ(in_subset, want_subset) << where;
            for (std::size_t n = 0; n < sc.n_nodes; ++n) {
                // Comparing bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal.
                ASSERT_EQ(std::bit_cast<uint64_t>(got.grad[n]), std::bit_cast<uint64_t>(want.grad[n])) << where << " node " << n;
                ASSERT_EQ(std::bit_cast<uint64_t>(got.hess[n]), std::bit_cast<uint64_t>(want.hess[n])) << where << " node " << n;
            }
        }
    }
}

// Every row in row order, summed without a list, matches the list 0..n-1:
// nodes that get no row, one row or most rows, and a single node.
TEST(LeafSums, RowOrderMatchesTheListOfEveryRow) {
    struct RowOrderCase {
        std::string name;
        uint64_t n_rows;
        std::size_t n_nodes;
        std::vector<double> node_weights;  // one per node; 0 leaves a node empty
    };
    // In empty_and_skewed, node 4 has weight 1e-4 out of about 56, so 300000 rows give it about
    // half a row on average. The row placed there by hand below keeps it from being empty.
    const std::vector<RowOrderCase> cases{
        {"no_rows", 0, 3, {1, 1, 1}},
        {"one_node", 5000, 1, {1}},
        {"empty_and_skewed", 300000, 7, {0, 50, 0, 1, 1e-4, 0, 5}},
        {"depth_six_leaves", 200000, 127, {}},
    };
    for (const RowOrderCase& sc : cases) {
        std::mt19937_64 rng(9);
        std::vector<double> weights = sc.node_weights;
        if (weights.empty()) {
            // Leaves 63..126 of a depth-6 tree, sizes falling off geometrically.
            weights.assign(sc.n_nodes, 0.0);
            // The weights fall from 1 to exp(-9.45), so of 200000 rows leaf 63 expects about 27860
            // and leaf 126 about two.
            for (std::size_t k = 63; k < 127; ++k) weights[k] = std::exp(-0.15 * double(k - 63));
        }
        std::discrete_distribution<uint32_t> node(weights.begin(), weights.end());
        std::vector<uint32_t> leaf_of(sc.n_rows), rows(sc.n_rows);
        std::iota(rows.begin(), rows.end(), 0u);
        std::vector<double> g(sc.n_rows), h(sc.n_rows);
        std::normal_distribution<double> z(0.0, 1.0);
        for (uint64_t i = 0; i < sc.n_rows; ++i) {
            leaf_of[i] = node(rng);
            g[i] = z(rng);
            h[i] = 0.25 + std::abs(z(rng));
        }
        // A node of a single row, where the case has nodes to spare.
        if (sc.n_nodes > 4 && sc.n_rows > 0) leaf_of[sc.n_rows / 2] = 4;
        std::vector<uint8_t> all_marked(sc.n_rows, 0);
        const LeafSums want = reference_sums(leaf_of, rows, g, h, sc.n_nodes, all_marked);
        const std::optional<LeafSums> got = leaf_sums_in_row_order(leaf_of, g, h, sc.n_nodes);
        ASSERT_TRUE(got) << sc.name;
        ASSERT_EQ(got->count, want.count) << sc.name;
        // A failed ASSERT returns from this lambda only; the test body carries on after the call.
        auto expect_sums_bits = [&](const LeafSums& sums, const char* which) {
            for (std::size_t n = 0; n < sc.n_nodes; ++n) {
                ASSERT_EQ(std::bit_cast<uint64_t>(sums.grad[n]), std::bit_cast<uint64_t>(want.grad[n]))
                    << sc.name << " " << which << " node " << n;
                ASSERT_EQ(std::bit_cast<uint64_t>(sums.hess[n]), std::bit_cast<uint64_t>(want.hess[n]))
                    << sc.name << " " << which << " node " << n;
            }
        };
        expect_sums_bits(*got, "with counts");
        // The gradient sums alone, for a caller that counts elsewhere: the same bits.
        LeafSums alone{std::vector<double>(sc.n_nodes, 7.0), std::vector<double>(sc.n_nodes, 7.0), {}};
        // The sums start at 7.0, so they match only if the call overwrites what it is given
        // instead of adding to it.
        ASSERT_TRUE(leaf_gradient_sums_in_row_order(leaf_of, g, h, alone)) << sc.name;
        expect_sums_bits(alone, "alone");
        // A row without a leaf (an id past the nodes), first, inside or last, empties the result.
        if (sc.n_rows == 0) continue;
        for (uint64_t at : {uint64_t{0}, sc.n_rows / 3, sc.n_rows - 1}) {
            std::vector<uint32_t> unplaced = leaf_of;
            // Row 0 gets n_nodes, the smallest id that is out of range; the other positions get
            // the largest 32-bit value.
            unplaced[at] = at == 0 ? uint32_t(sc.n_nodes) : 0xFFFFFFFFu;
            EXPECT_FALSE(leaf_sums_in_row_order(unplaced, g, h, sc.n_nodes)) << sc.name << " row " << at;
            EXPECT_FALSE(leaf_gradient_sums_in_row_order(unplaced, g, h, alone)) << sc.name << " row " << at;
        }
    }
}

// Only the Hessians differ in length, 9 against 10. The list names rows 1 and 2, which all arrays
// hold, so the refusal must come from comparing lengths and not from reaching a bad index.
TEST(LeafSums, RefusesArraysOfOtherLengths) {
    std::vector<uint32_t> leaf_of(10, 0), rows{1, 2};
    std::vector<double> g(10, 1.0), h(9, 1.0);
    std::vector<uint8_t> in_subset(10, 0);
    EXPECT_THROW(leaf_sums_in_list_order(leaf_of, rows, g, h, 1, in_subset), std::logic_error);
    EXPECT_THROW(leaf_sums_in_row_order(leaf_of, g, h, 1), std::logic_error);
}

}  // namespace
}  // namespace korvane
