// A round's score update takes each row's leaf from the grower where it
// kept them (and the tree still routes as grown), walking only the rows it
// never placed: the scores must be the walked update's, bit for bit, for
// every grower and row list that can reach it, whatever the thread count.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "boost/grower_dispatch.hpp"
#include "data/binned_fixture.hpp"
#include "grow/honest_fixtures.hpp"
#include "grow/row_leaf_placement.hpp"
#include "platform/parallel.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

std::vector<uint64_t> bits_of(const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
}

std::vector<double> start_scores(uint64_t n) {
    std::vector<double> s(n);
    for (uint64_t i = 0; i < n; ++i) s[i] = 0.25 * double(i % 13) - 1.0;
    return s;
}

// Every fifth row left out, as a row sample would.
std::vector<uint32_t> thinned(const std::vector<uint32_t>& rows) {
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i % 5 != 4) kept.push_back(rows[i]);
    return kept;
}

// Rows drawn with repeats, as a bootstrap draws them: every third row twice,
// the row after it not at all.
std::vector<uint32_t> with_repeats(const std::vector<uint32_t>& rows) {
    std::vector<uint32_t> drawn;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % 3 == 1) continue;
        drawn.push_back(rows[i]);
        if (i % 3 == 0) drawn.push_back(rows[i]);
    }
    return drawn;
}

struct Setting {
    std::string name;
    std::string policy;
    bool held_out;                 // the honest grower's held-out rows
    double colsample_bylevel;      // below 1: node by node
    std::vector<uint32_t> (*rows)(const std::vector<uint32_t>&);
    bool keeps_leaves;             // the grower hands over every listed row's leaf
};

std::vector<uint32_t> as_given(const std::vector<uint32_t>& rows) { return rows; }

}  // namespace

TEST(GrownLeafUpdate, GrowerLeavesGiveTheWalkedUpdate) {
    const std::vector<ColumnSpec> mixed{{64, false, 0.1}, {16, true, 0.05}, {40, false, 0.3},
                                        {300, true, 0.1}, {255, false, 0.0}};
    const std::vector<Setting> settings{
        {"depthwise by level", "depthwise", false, 1.0, as_given, true},
        {"depthwise node by node", "depthwise", false, 0.5, as_given, true},
        {"depthwise sampled", "depthwise", false, 1.0, thinned, true},
        {"depthwise bootstrap", "depthwise", false, 1.0, with_repeats, true},
        {"honest by level", "depthwise", true, 1.0, as_given, true},
        {"honest node by node", "depthwise", true, 0.5, as_given, true},
        {"honest sampled", "depthwise", true, 0.5, thinned, true},
        {"oblivious", "oblivious", false, 1.0, as_given, true},
        {"oblivious sampled", "oblivious", false, 1.0, thinned, true},
        {"leafwise", "leafwise", false, 1.0, as_given, false},
    };
    for (uint64_t n : {300u, 20000u}) {
        const HonestCase c = honest_case(n, mixed, true, 11);
        for (const Setting& s : settings) {
            const std::string label = std::to_string(n) + " rows, " + s.name;
            GrowCase g = c.grow;
            std::vector<uint32_t> honest = s.rows(c.honest);
            g.rows = s.rows(s.held_out ? c.grow.rows : all_rows(n));
            GrowParams p = g.params(6);
            p.colsample_bylevel = s.colsample_bylevel;
            p.seed = 5;
            const HeldOutRows held_out = s.held_out ? HeldOutRows{honest, 2} : HeldOutRows{};
            std::vector<uint32_t> row_leaf;
            GrownLeaves grown;
            DecisionTree tree = grow_tree(p, s.policy, 31, held_out, &row_leaf, &grown);
            ASSERT_GT(tree.split_features.size(), 7u) << label;

            RowLeafIds placed;
            const std::span<const uint32_t> known = grown_row_leaves(grown, tree, n, placed);
            ASSERT_EQ(known.size(), s.keeps_leaves ? n : 0u) << label;
            uint64_t unplaced = 0;
            for (uint64_t r = 0; r < known.size(); ++r) {
                if (known[r] == NOT_PLACED) {
                    ++unplaced;
                    continue;
                }
                ASSERT_EQ(known[r], find_leaf_binned(tree, g.data, r)) << label << " row " << r;
            }
            // Only the sampled lists leave rows for the walk.
            if (s.keeps_leaves) {
                EXPECT_EQ(unplaced > 0, s.rows != as_given) << label;
            }

            for (std::size_t threads : {1u, 8u}) {
                platform::PoolScope pool(threads);
                std::vector<double> walked = start_scores(n), cached = start_scores(n);
                add_tree_predictions_binned(tree, g.data, walked, 0.3);
                add_tree_predictions_cached(tree, g.data, known, cached, 0.3);
                EXPECT_EQ(bits_of(cached), bits_of(walked)) << label << " on " << threads << " threads";
            }

            // A tree that no longer routes as grown takes no grower leaves.
            DecisionTree moved = tree;
            moved.split_bins[0] = uint16_t(moved.split_bins[0] + 1);
            RowLeafIds unused;
            EXPECT_TRUE(grown_row_leaves(grown, moved, n, unused).empty()) << label;
        }
    }
}
