// Level-by-level growth must give the very tree node-by-node growth gives
// (ids, splits, values, sums), whatever the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/binned_fixture.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_fixtures.hpp"
#include "grow/jit_catpair_config.hpp"
#include "platform/parallel.hpp"
#include "tree/grown_leaves.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Rows enough that the first levels build chunked histograms; gradients
// with a signal in several features and real-valued noise, so any change of
// a summation order or of a node's rows shows in the last bits.
GrowCase level_case(const std::vector<ColumnSpec>& cols, bool row_major, uint64_t n = 50000) {
    GrowCase c;
    c.data = make_binned(n, cols, 3, row_major);
    std::mt19937_64 rng(8);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    // The signal reads the columns of the data made above, within its own
    // column count. A parity of two categorical columns, which neither shows
    // alone: only the categorical-pair search finds it.
    const std::vector<bool>& is_cat = c.data.is_categorical;
    const bool cat_parity = is_cat.size() > 4 && is_cat[1] && is_cat[4];
    for (uint64_t r = 0; r < n; ++r) {
        double signal = 0.0;
        for (uint64_t f = 0; f < 4 && f < is_cat.size(); ++f) {
            const uint16_t b = c.data.bin_indices[f * n + r];
            if (b != MISSING_BIN) signal += double(f + 1) * (b % 7 < 3 ? 1.0 : -0.5);
        }
        if (cat_parity) {
            const uint16_t a = c.data.bin_indices[n + r], b = c.data.bin_indices[4 * n + r];
            if (a != MISSING_BIN && b != MISSING_BIN) signal += (a + b) % 2 ? 3.0 : -3.0;
        }
        c.grad.push_back(signal + noise(rng));
        c.hess.push_back(u(rng));
    }
    c.rows = all_rows(n);
    c.mask.assign(cols.size(), 1);
    return c;
}

bool same_lookup(const std::optional<CatLookup>& a, const std::optional<CatLookup>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->feature == b->feature && a->feature2 == b->feature2 && a->bin_values == b->bin_values &&
                  a->default_value == b->default_value && a->is_numeric == b->is_numeric);
}

bool same_full_tree(const DecisionTree& a, const DecisionTree& b) {
    if (a.cat_lookups.size() != b.cat_lookups.size()) return false;
    for (std::size_t i = 0; i < a.cat_lookups.size(); ++i)
        if (!same_lookup(a.cat_lookups[i], b.cat_lookups[i])) return false;
    return same_tree(a, b) && a.is_oblique_split == b.is_oblique_split &&
           a.oblique_features == b.oblique_features && a.oblique_weights == b.oblique_weights &&
           a.oblique_thresholds == b.oblique_thresholds && a.cat_pair_feat2 == b.cat_pair_feat2 &&
           a.cat_pair_bucket_map_a == b.cat_pair_bucket_map_a && a.cat_pair_bucket_map_b == b.cat_pair_bucket_map_b &&
           a.cat_pair_cell_mask == b.cat_pair_cell_mask && a.cat_pair_k_buckets == b.cat_pair_k_buckets;
}

uint64_t cat_pair_count(const DecisionTree& t) {
    uint64_t k = 0;
    for (uint32_t f : t.cat_pair_feat2) k += f != NO_FEATURE;
    return k;
}

struct SettingCase {
    std::string name;
    std::function<void(GrowParams&)> set;
};

}  // namespace

TEST(GrowDepthwiseLevels, SameTreeAsNodeByNode) {
    const std::vector<ColumnSpec> dense(6, ColumnSpec{64, false, 0.0});
    const std::vector<ColumnSpec> mixed{{64, false, 0.0}, {16, true, 0.0}, {40, false, 0.3},
                                        {8, false, 0.0},  {5, true, 0.1},  {255, false, 0.0}};
    // A category of 40,000 levels beside narrow columns: with each column
    // as wide as its own slot count its level fits the histogram budget.
    const std::vector<ColumnSpec> wide{{64, false, 0.0}, {40000, true, 0.0}, {40, false, 0.3},
                                       {8, false, 0.0},  {5, true, 0.1},     {255, false, 0.0}};
    const GrowCase row_major = level_case(dense, true);
    const GrowCase per_feature = level_case(mixed, true);
    const GrowCase wide_category = level_case(wide, true);
    std::vector<uint8_t> drop_two(6, 1);
    drop_two[1] = drop_two[4] = 0;
    std::vector<int8_t> monotone{1, -1, 0, 0, 0, 0};
    std::vector<double> prior{1.0, 0.2, 3.0, 1.0, 0.5, 1.0};
    JitCatPairConfig pairs;
    pairs.enabled = true;
    std::vector<uint32_t> bootstrap;
    std::mt19937_64 rng(2);
    for (uint64_t i = 0; i < 50000; ++i) bootstrap.push_back(uint32_t(rng() % 50000));
    const std::vector<SettingCase> settings{
        {"plain", [](GrowParams&) {}},
        {"random_strength", [](GrowParams& p) { p.random_strength = 0.3; p.seed = 5; }},
        {"thermal", [](GrowParams& p) { p.thermal = 0.5; }},
        {"gamma_l1", [](GrowParams& p) { p.gamma = 2.0; p.l1_reg = 0.5; }},
        {"large_min_child_weight", [](GrowParams& p) { p.min_child_weight = 900.0; }},
        {"monotone", [&](GrowParams& p) { p.monotone_constraints = monotone; }},
        {"interval", [](GrowParams& p) { p.interval_splits = true; }},
        {"cat_lookups", [](GrowParams& p) { p.cat_lookup_smooth = 5.0; p.cat_smooth = 2.0; }},
        {"oblique", [](GrowParams& p) { p.sparse_oblique = true; }},
        {"gain_prior_and_penalty", [&](GrowParams& p) { p.feature_gain_prior = prior; p.gain_penalty = 0.3; }},
        {"root_feature", [](GrowParams& p) { p.root_feature = 3; }},
        {"leaf_var_shrink", [](GrowParams& p) { p.leaf_var_shrink = 0.5; }},
        {"masked_features", [&](GrowParams& p) { p.feature_mask = drop_two; }},
        {"bootstrap_rows", [&](GrowParams& p) { p.rows = bootstrap; }},
        {"deep", [](GrowParams& p) { p.max_depth = 10; }},
        {"cat_pairs", [&](GrowParams& p) { p.jit_catpair = &pairs; }},
        // Leaf experts: leaf models with lookups that compete with splits.
        {"leaf_models", [](GrowParams& p) { p.leaf_models = true; p.cat_lookup_smooth = 5.0; }},
    };
    for (const GrowCase* data : {&row_major, &per_feature, &wide_category}) {
        const std::string kind = data == &row_major ? "row_major " : data == &per_feature ? "per_feature " : "wide ";
        for (const SettingCase& sc : settings) {
            GrowParams p = data->params(6);
            sc.set(p);
            // 512 nodes of the wide category's 0.65 MB do not fit.
            if (data == &wide_category && sc.name == "deep") {
                EXPECT_FALSE(depthwise_grows_by_level(p));
                continue;
            }
            ASSERT_TRUE(depthwise_grows_by_level(p)) << kind << sc.name;
            DecisionTree reference, one, many;
            {
                platform::PoolScope pool(1);
                reference = build_tree_depthwise_node_by_node(p);
                one = build_tree_depthwise(p);
            }
            {
                platform::PoolScope pool(8);
                many = build_tree_depthwise(p);
            }
            EXPECT_GT(reference.split_features.size(), 6u) << kind << sc.name;
            EXPECT_TRUE(same_full_tree(reference, one)) << kind << sc.name;
            EXPECT_TRUE(same_full_tree(reference, many)) << kind << sc.name;
            EXPECT_EQ(lookup_count(reference), lookup_count(many)) << kind << sc.name;
            if (sc.name == "cat_pairs" && data == &per_feature) {
                EXPECT_GT(cat_pair_count(reference), 0u) << kind << sc.name;
            }
        }
    }
}

// Nodes with many histogram slots search their (node, feature) pairs in one
// region on 8 threads; every node's decision stays the node-by-node one.
TEST(GrowDepthwiseLevels, WideNodesSearchedByPairs) {
    std::vector<ColumnSpec> wide(18, ColumnSpec{255, false, 0.0});
    wide[2] = ColumnSpec{255, true, 0.1};
    wide[7] = ColumnSpec{9, false, 0.0};
    const GrowCase data = level_case(wide, true);
    std::vector<int8_t> monotone(18, 0);
    monotone[0] = 1;
    monotone[3] = -1;
    std::vector<double> prior(18, 1.0);
    prior[1] = 4.0;
    prior[5] = 0.1;
    const std::vector<SettingCase> settings{
        {"plain", [](GrowParams&) {}},
        {"random_strength", [](GrowParams& p) { p.random_strength = 0.3; p.seed = 5; }},
        {"thermal", [](GrowParams& p) { p.thermal = 0.5; }},
        {"monotone", [&](GrowParams& p) { p.monotone_constraints = monotone; }},
        {"interval", [](GrowParams& p) { p.interval_splits = true; }},
        {"gain_prior", [&](GrowParams& p) { p.feature_gain_prior = prior; }},
        {"root_feature", [](GrowParams& p) { p.root_feature = 3; }},
        {"cat_lookups", [](GrowParams& p) { p.cat_lookup_smooth = 5.0; p.cat_smooth = 2.0; }},
    };
    for (const SettingCase& sc : settings) {
        GrowParams p = data.params(5);
        sc.set(p);
        ASSERT_TRUE(depthwise_grows_by_level(p)) << sc.name;
        DecisionTree reference, many;
        {
            platform::PoolScope pool(1);
            reference = build_tree_depthwise_node_by_node(p);
        }
        {
            platform::PoolScope pool(8);
            many = build_tree_depthwise(p);
        }
        EXPECT_GT(reference.split_features.size(), 6u) << sc.name;
        EXPECT_TRUE(same_full_tree(reference, many)) << sc.name;
    }
}

// Where a decision reads the node's id or the held-out rows, or the widest
// level's histograms would not fit the budget, the tree grows node by node.
TEST(GrowDepthwiseLevels, NodeByNodeWhereADecisionReadsTheNodeId) {
    const GrowCase c = level_case(std::vector<ColumnSpec>(3, ColumnSpec{255, false, 0.0}), false);
    std::vector<uint32_t> honest{1, 2, 3};
    BinnedData pessimistic = c.data;
    pessimistic.split_pessimism = 0.1;
    BinnedData gated = c.data;
    gated.signal_gate = 0.8;
    const std::vector<SettingCase> settings{
        {"colsample_bylevel", [](GrowParams& p) { p.colsample_bylevel = 0.5; }},
        {"extra_trees", [](GrowParams& p) { p.extra_trees = true; }},
        {"lookahead", [](GrowParams& p) { p.lookahead_alpha = 0.5; }},
        {"adaptive", [](GrowParams& p) { p.adaptive = true; }},
        {"honest_rows", [&](GrowParams& p) { p.honest_rows = std::span<const uint32_t>(honest); }},
        {"split_pessimism", [&](GrowParams& p) { p.data = &pessimistic; }},
        {"signal_gate", [&](GrowParams& p) { p.data = &gated; }},
        {"levels_too_wide", [](GrowParams& p) { p.max_depth = 40; }},
    };
    GrowParams plain = c.params(6);
    EXPECT_TRUE(depthwise_grows_by_level(plain));
    for (const SettingCase& sc : settings) {
        GrowParams p = c.params(6);
        sc.set(p);
        EXPECT_FALSE(depthwise_grows_by_level(p)) << sc.name;
    }
}

// The signal gate permutes a node's gradients from a generator seeded by
// the node's id, so a gated tree is the node-by-node tree: on small noisy
// categorical data (the gate refusing some nodes below the root and not
// others) the default entry must grow exactly what the stack walk grows.
TEST(GrowDepthwiseLevels, SignalGateReadsTheNodeId) {
    const uint64_t n = 400;
    uint64_t refused_below_root = 0;
    for (uint64_t seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
        GrowCase c;
        c.data = make_binned(n, {ColumnSpec{12, true, 0.0}}, seed);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, 0.8);
        for (uint64_t r = 0; r < n; ++r) {
            c.grad.push_back(-(std::sin(double(c.data.bin_indices[r])) + noise(rng)));
            c.hess.push_back(1.0);
        }
        c.rows = all_rows(n);
        c.mask.assign(1, 1);
        GrowParams open = c.params(4);
        open.lambda = 4.0;
        open.min_child_weight = 3.0;
        open.seed = seed * 7 + 1;
        const DecisionTree ungated = build_tree_depthwise(open);
        c.data.signal_gate = 0.8;
        GrowParams p = open;
        EXPECT_FALSE(depthwise_grows_by_level(p)) << "seed " << seed;
        const DecisionTree reference = build_tree_depthwise_node_by_node(p);
        const DecisionTree grown = build_tree_depthwise(p);
        EXPECT_TRUE(same_full_tree(reference, grown)) << "seed " << seed;
        ASSERT_NE(reference.split_features[0], LEAF_FEATURE) << "seed " << seed;
        refused_below_root += reference.split_features.size() < ungated.split_features.size();
    }
    // The fixture shows the fault only where the gate decides below the root.
    EXPECT_GT(refused_below_root, 0u);
}

// Node by node too, the leaves handed over as ranges hold each listed row
// (sampled with repeats) once, in the range of the leaf the tree routes it
// to, one range a leaf, and the tree is the one grown without them.
TEST(GrowDepthwiseLevels, NodeByNodeLeafRangesHoldEachListedRow) {
    const GrowCase c = level_case({{64, false, 0.0}, {16, true, 0.0}, {40, false, 0.3}, {255, false, 0.0}}, true, 20000);
    std::vector<uint32_t> sampled;
    std::mt19937_64 rng(6);
    for (uint64_t i = 0; i < 12000; ++i) sampled.push_back(uint32_t(rng() % 20000));
    const std::vector<SettingCase> settings{
        {"extra_trees", [](GrowParams& p) { p.extra_trees = true; }},
        {"colsample_bylevel", [](GrowParams& p) { p.colsample_bylevel = 0.5; }},
        {"lookahead", [](GrowParams& p) { p.lookahead_alpha = 0.5; }},
        {"extra_trees, min_child_weight 300", [](GrowParams& p) {
             p.extra_trees = true;
             p.min_child_weight = 300.0;
         }},
    };
    for (const SettingCase& sc : settings) {
        for (bool subsample : {false, true}) {
            GrowParams p = c.params(6);
            sc.set(p);
            if (subsample) p.rows = sampled;
            ASSERT_FALSE(depthwise_grows_by_level(p)) << sc.name;
            GrownLeafRanges ranges;
            const DecisionTree t = build_tree_depthwise(p, nullptr, &ranges);
            EXPECT_TRUE(same_full_tree(t, build_tree_depthwise_node_by_node(p))) << sc.name;
            EXPECT_EQ(ranges.listed.data(), p.rows.data());
            ASSERT_EQ(ranges.rows.size(), p.rows.size()) << sc.name;
            uint64_t leaf_count = 0;
            for (uint32_t f : t.split_features) leaf_count += f == LEAF_FEATURE;
            EXPECT_GT(leaf_count, 8u) << sc.name;
            EXPECT_EQ(ranges.leaves.size(), leaf_count) << sc.name;
            std::vector<uint32_t> seen(c.data.n_rows, 0), listed(c.data.n_rows, 0);
            for (uint32_t r : p.rows) ++listed[r];
            uint64_t covered = 0;
            for (const LeafRowRange& leaf : ranges.leaves) {
                ASSERT_EQ(t.split_features[leaf.id], LEAF_FEATURE) << sc.name;
                covered += leaf.end - leaf.start;
                for (uint64_t i = leaf.start; i < leaf.end; ++i) {
                    const uint32_t r = ranges.rows[i];
                    ++seen[r];
                    ASSERT_EQ(find_leaf_binned(t, c.data, r), leaf.id) << sc.name << " row " << r;
                }
            }
            EXPECT_EQ(covered, p.rows.size()) << sc.name;
            EXPECT_EQ(seen, listed) << sc.name << " subsample " << subsample;
        }
    }
}

// The leaves the level-by-level grower hands out are the walk's leaves of
// the rows it grew on (sampled, repeated, with missing bins), NOT_PLACED for
// the others, on 1 and 8 threads; node-by-node growth hands out none.
TEST(GrowDepthwiseLevels, RowLeavesAreTheWalksLeaves) {
    const std::vector<ColumnSpec> mixed{{64, false, 0.0}, {16, true, 0.0}, {40, false, 0.3},
                                        {8, false, 0.0},  {5, true, 0.1},  {255, false, 0.0}};
    for (uint64_t n : {uint64_t{50000}, uint64_t{300000}}) {
        const GrowCase c = level_case(mixed, true, n);
        std::vector<uint32_t> sampled;
        std::mt19937_64 rng(4);
        for (uint64_t i = 0; i < n * 3 / 5; ++i) sampled.push_back(uint32_t(rng() % n));
        for (bool subsample : {false, true}) {
            GrowParams p = c.params(6);
            if (subsample) p.rows = sampled;
            std::vector<uint8_t> grown(c.data.n_rows, 0);
            for (uint32_t r : p.rows) grown[r] = 1;
            for (std::size_t threads : {1u, 8u}) {
                platform::PoolScope pool(threads);
                RowLeafIds row_leaf{1, 2, 3};
                const DecisionTree t = build_tree_depthwise(p, nullptr, &row_leaf);
                ASSERT_EQ(row_leaf.size(), c.data.n_rows);
                ASSERT_GT(t.split_features.size(), 20u);
                for (uint64_t r = 0; r < c.data.n_rows; ++r)
                    ASSERT_EQ(row_leaf[r], grown[r] ? uint32_t(find_leaf_binned(t, c.data, r)) : NOT_PLACED)
                        << "row " << r << " rows " << n << " subsample " << subsample << " threads " << threads;
            }
        }
    }
    const GrowCase c = level_case(mixed, true);
    GrowParams by_node = c.params(6);
    by_node.colsample_bylevel = 0.5;
    RowLeafIds none{1, 2, 3};
    build_tree_depthwise(by_node, nullptr, &none);
    EXPECT_TRUE(none.empty());
}
