#include "grow/grow_oblivious.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "platform/parallel.hpp"
#include "split/split_gain.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

GrowCase signal_case(uint64_t n_rows, uint64_t n_features, uint32_t seed) {
    BinnedData data = random_columns(n_rows, n_features, 16, seed);
    std::vector<double> y(n_rows);
    const std::vector<double> noise = normal_values(n_rows, seed + 7);
    for (uint64_t r = 0; r < n_rows; ++r)
        y[r] = (data.bin_indices[r] > 9 ? 1.5 : -0.5) + 0.2 * data.bin_indices[n_rows + r] + 0.2 * noise[r];
    return regression_case(std::move(data), y);
}

// The level context of the nodes given by their row ranges of c.rows.
struct Level {
    std::vector<ObliviousNode> nodes;
    std::vector<uint64_t> features;
    ObliviousLevel ctx;

    Level(const GrowCase& c, std::vector<std::pair<uint64_t, uint64_t>> ranges, std::vector<uint64_t> feats)
        : features(std::move(feats)) {
        for (auto [s, e] : ranges) {
            ObliviousNode n{s, e};
            for (uint64_t i = s; i < e; ++i) {
                const uint32_t r = c.rows[i];
                n.G += c.grad[r];
                n.H += c.hess[r];
                n.S += c.grad[r] * c.grad[r];
            }
            n.n = double(e - s);
            nodes.push_back(n);
        }
        ctx.data = &c.data;
        ctx.rows = c.rows;
        ctx.nodes = nodes;
        ctx.hess = c.hess;
        ctx.lambda = 1.0;
        ctx.mcw = 1.0;
        ctx.candidate_features = features;
    }
};

uint64_t leaves(const DecisionTree& t) {
    return std::count(t.split_features.begin(), t.split_features.end(), LEAF_FEATURE);
}

}  // namespace

// The level gain of a threshold is the sum of the participating nodes'
// Newton gains; a one-bin feature scores -inf; a node of one row adds 0.
TEST(ObliviousGrower, FeatureGainIsTheSumOverNodes) {
    // Rows 0..5 in node A, row 6 alone in node B (no part), rows 7..10 in C.
    std::vector<uint16_t> col = {0, 1, 2, 0, 1, 2, 2, 0, 0, 2, 2};
    std::vector<double> y = {1, 2, 4, 1.5, 2, 3.5, 9, -1, -2, 3, 2};
    GrowCase c = regression_case(binned_from_columns({col, std::vector<uint16_t>(11, 0)}, 3), y);
    c.data.bin_edges[1].resize(1);  // one bin
    Level lv(c, {{0, 6}, {6, 7}, {7, 11}}, {0, 1});
    EXPECT_EQ(eval_oblivious_feature(lv.ctx, 1, c.grad).gain, -std::numeric_limits<double>::infinity());
    const LevelSplit s = eval_oblivious_feature(lv.ctx, 0, c.grad);
    // By hand: the best of thresholds 0 and 1 (no missing rows: missing-left).
    double best = 0.0;
    uint64_t best_t = 0;
    for (uint64_t t = 0; t < 2; ++t) {
        double sum = 0.0;
        for (auto [s0, e0] : {std::pair{0, 6}, std::pair{7, 11}}) {
            double G = 0, GL = 0, HL = 0, H = 0;
            for (int r = s0; r < e0; ++r) {
                G += c.grad[r];
                H += 1.0;
                if (col[r] <= t) GL += c.grad[r], HL += 1.0;
            }
            if (HL >= 1.0 && H - HL >= 1.0) sum += newton_gain(G, H, GL, HL, G - GL, H - HL, 1.0, 0.0, 0.0);
        }
        if (sum > best) best = sum, best_t = t;
    }
    EXPECT_EQ(s.feature, 0u);
    EXPECT_EQ(s.bin, best_t);
    EXPECT_TRUE(s.missing_goes_left);
    EXPECT_NEAR(s.gain, best, 1e-12);
    EXPECT_EQ(eval_oblivious_level(lv.ctx, c.grad).feature, 0u);
}

// Equal gains keep the earlier candidate, serially and in parallel.
TEST(ObliviousGrower, TiesKeepTheEarlierFeatureSerialAndParallel) {
    GrowCase c = signal_case(30000, 3, 3);
    // Columns 3 and 4 copy column 0: same gain.
    BinnedData& d = c.data;
    const uint64_t n = d.n_rows;
    for (int k = 0; k < 2; ++k) {
        d.bin_indices.insert(d.bin_indices.end(), d.bin_indices.begin(), d.bin_indices.begin() + n);
        d.bin_edges.push_back(d.bin_edges[0]);
        d.is_categorical.push_back(false);
        d.feature_has_missing.push_back(false);
        d.feature_non_missing_count.push_back(n);
        ++d.n_features;
    }
    d.n_raw_features = d.n_features;
    platform::PoolScope pool(4);
    // Features 0, 3 and 4 share the best gain: the first of them listed wins.
    struct Case {
        std::vector<uint64_t> order;
        uint64_t winner;
    } cases[] = {{{3, 1, 0, 4, 2}, 3}, {{4, 0, 3, 1, 2}, 4}, {{2, 1, 0, 3, 4}, 0}};
    for (const Case& k : cases) {
        Level lv(c, {{0, n}}, k.order);
        for (bool parallel : {false, true}) {
            lv.ctx.parallel = parallel;
            EXPECT_EQ(eval_oblivious_level(lv.ctx, c.grad).feature, k.winner);
        }
    }
    EXPECT_TRUE(oblivious_level_parallel(4, 25000));
    EXPECT_FALSE(oblivious_level_parallel(3, 1u << 30));
    EXPECT_FALSE(oblivious_level_parallel(5, 19999));
}

// Complete trees: each level one rule, 2^d leaves, node ids level by level.
TEST(ObliviousGrower, LevelsShareOneRule) {
    const GrowCase c = signal_case(2000, 4, 9);
    GrowParams p = c.params(4);
    const DecisionTree t = build_tree_oblivious(p);
    ASSERT_EQ(t.split_features.size(), 31u);
    EXPECT_EQ(leaves(t), 16u);
    for (uint64_t level = 0, first = 0, width = 1; level < 4; ++level, first += width, width *= 2) {
        for (uint64_t v = first; v < first + width; ++v) {
            EXPECT_EQ(t.split_features[v], t.split_features[first]);
            EXPECT_EQ(t.split_bins[v], t.split_bins[first]);
            EXPECT_EQ(t.missing_goes_left[v], t.missing_goes_left[first]);
        }
    }
    // Leaf values from the rows that reach them; the same inputs, the same
    // tree; the threaded level search changes nothing.
    for (uint64_t v = 15; v < 31; ++v) {
        double G = 0, H = 0;
        uint64_t n = 0;
        for (uint32_t r : c.rows)
            if (find_leaf_binned(t, c.data, r) == v) G += c.grad[r], H += c.hess[r], ++n;
        EXPECT_EQ(t.node_count[v], n);
        EXPECT_NEAR(t.values[v], n ? -G / (H + 1.0 + 1.0 / std::sqrt(double(n))) : 0.0, 1e-9);
    }
    const GrowCase big = signal_case(30000, 5, 4);
    DecisionTree one, many;
    {
        platform::PoolScope pool(1);
        one = build_tree_oblivious(big.params(5));
    }
    {
        platform::PoolScope pool(6);
        many = build_tree_oblivious(big.params(5));
    }
    EXPECT_TRUE(same_tree(one, many));
}

// Depth 0 is the pushed root (value 0); empty children get value 0 even
// with lambda 0; a level without a positive gain ends growth.
TEST(ObliviousGrower, EdgeDepthsAndEmptyNodes) {
    const GrowCase c = signal_case(400, 3, 5);
    const DecisionTree root = build_tree_oblivious(c.params(0));
    ASSERT_EQ(root.split_features.size(), 1u);
    EXPECT_EQ(root.values[0], 0.0);
    EXPECT_EQ(root.node_count[0], 0u);
    // Feature 0 separates rows 0..3 from 4..7 and nothing else varies: the
    // second level splits on feature 1, whose values all fall on one side in
    // the left node, leaving an empty child.
    std::vector<uint16_t> f0 = {0, 0, 0, 0, 1, 1, 1, 1}, f1 = {0, 0, 0, 0, 0, 0, 1, 1};
    GrowCase e = regression_case(binned_from_columns({f0, f1}, 2), {-5, -5, -5, -5, 5, 5, 1, 1});
    GrowParams p = e.params(3);
    p.lambda = 0.0;
    p.min_child_weight = 0.0;
    const DecisionTree t = build_tree_oblivious(p);
    ASSERT_GE(t.split_features.size(), 7u);
    bool has_empty = false;
    for (uint64_t v = 0; v < t.values.size(); ++v) {
        EXPECT_TRUE(std::isfinite(t.values[v])) << v;
        if (t.node_count[v] == 0) {
            has_empty = true;
            EXPECT_EQ(t.values[v], 0.0);
        }
    }
    EXPECT_TRUE(has_empty);
    // Constant gradients: no level gain, one leaf.
    GrowCase flat = regression_case(binned_from_columns({f0, f1}, 2), std::vector<double>(8, 2.0));
    EXPECT_EQ(build_tree_oblivious(flat.params(4)).split_features.size(), 1u);
}

// The permutation test: a huge gate stops growth, but only from 16 rows.
TEST(ObliviousGrower, SignalGateNeedsSixteenRows) {
    for (uint64_t n : {15u, 16u}) {
        GrowCase c = signal_case(n, 2, 2);
        GrowParams p = c.params(2);
        p.min_child_weight = 0.0;
        const uint64_t open = build_tree_oblivious(p).split_features.size();
        c.data.signal_gate = 1e9;
        const uint64_t gated = build_tree_oblivious(p).split_features.size();
        EXPECT_GT(open, 1u);
        EXPECT_EQ(gated, n < 16 ? open : 1u) << n;
    }
}

// Extra trees: one threshold per numeric feature and level, from the seed,
// the feature and the level.
TEST(ObliviousGrower, ExtraTreesDrawsOneThresholdPerLevel) {
    GrowCase c = signal_case(3000, 2, 8);
    c.mask = {1, 0};
    for (uint64_t seed : {1ull, 2ull, 99ull}) {
        GrowParams p = c.params(2);
        p.extra_trees = true;
        p.seed = seed;
        const DecisionTree t = build_tree_oblivious(p);
        ASSERT_NE(t.split_features[0], LEAF_FEATURE) << seed;
        for (uint64_t level = 0; level < 2 && t.split_features.size() > (1u << level) - 1; ++level) {
            const uint64_t v = (uint64_t{1} << level) - 1;
            if (t.split_features[v] == LEAF_FEATURE) break;
            const uint64_t h = (seed * 0x517CC1B727220A95ull + 0 + level) * 0x9E3779B97F4A7C15ull;
            EXPECT_EQ(t.split_bins[v], (h >> 33) % 15) << seed << " " << level;
        }
    }
}

// A categorical feature splits every node of the level by one category set.
TEST(ObliviousGrower, CategoricalLevelRule) {
    std::vector<uint16_t> cat, other;
    std::vector<double> y;
    const double effect[] = {2.0, -1.0, 3.0, -2.0};
    for (int r = 0; r < 400; ++r) {
        cat.push_back(uint16_t(r % 4));
        other.push_back(uint16_t((r / 4) % 2));
        y.push_back(effect[r % 4] + 0.5 * ((r / 4) % 2));
    }
    GrowCase c = regression_case(binned_from_columns({cat, other}, 4), y);
    c.data.is_categorical[0] = true;
    c.data.bin_edges[0].resize(3);  // four categories
    const DecisionTree t = build_tree_oblivious(c.params(1));
    ASSERT_EQ(t.split_features.size(), 3u);
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_TRUE(t.is_cat_split[0]);
    // The two low categories (1 and 3) go one way, 0 and 2 the other.
    ASSERT_EQ(t.cat_left_masks[0].size(), 1u);
    const uint64_t m = t.cat_left_masks[0][0];
    EXPECT_TRUE(m == 0b1010u || m == 0b0101u) << m;
}

TEST(ObliviousGrower, DeepLimitGrowsOnlyWhileLevelsPay) {
    const GrowCase c = signal_case(300, 3, 12);
    const DecisionTree t = build_tree_oblivious(c.params(40));
    EXPECT_GT(t.split_features.size(), 3u);
    EXPECT_LT(t.split_features.size(), 1u << 12);
}

// The row pass reads whichever copy of the bins the data holds and shares
// the features out by the thread count; neither changes a tree, under
// every scoring road (the plain gain, the adjusted and shrunk gains, L1,
// extra trees) and with categorical and missing entries.
TEST(ObliviousGrower, TreesDoNotDependOnTheBinCopyOrThreads) {
    GrowCase c = signal_case(30000, 6, 21);
    BinnedData& d = c.data;
    for (uint64_t r = 0; r < d.n_rows; r += 9) d.bin_indices[2 * d.n_rows + r] = MISSING_BIN;
    d.feature_has_missing[2] = true;
    for (uint64_t r = 0; r < d.n_rows; ++r) d.bin_indices[4 * d.n_rows + r] %= 7;
    d.is_categorical[4] = true;
    d.bin_edges[4].resize(6);
    for (uint64_t r = 0; r < d.n_rows; ++r) c.hess[r] = 0.5 + 0.1 * (r % 5);
    struct Setting {
        const char* name;
        double l1, gain_penalty, leaf_var_shrink, pessimism, contrast;
        bool extra_trees;
    } settings[] = {{"plain", 0, 0, 0, 0, 0, false},          {"l1", 0.5, 0, 0, 0, 0, false},
                    {"gain_penalty", 0, 0.5, 0, 0, 0, false}, {"leaf_var_shrink", 0, 0, 1.0, 0, 0, false},
                    {"pessimism", 0, 0, 0, 0.3, 0.2, false},  {"extra_trees", 0, 0, 0, 0, 0, true}};
    for (const Setting& s : settings) {
        d.split_pessimism = s.pessimism;
        d.split_contrast_penalty = s.contrast;
        GrowParams p = c.params(5);
        p.l1_reg = s.l1;
        p.gain_penalty = s.gain_penalty;
        p.leaf_var_shrink = s.leaf_var_shrink;
        p.extra_trees = s.extra_trees;
        p.seed = 7;
        d.row_major_bins.clear();
        DecisionTree want;
        {
            platform::PoolScope pool(1);
            want = build_tree_oblivious(p);
        }
        EXPECT_GT(leaves(want), 8u) << s.name;
        for (bool narrow : {true, false}) {
            d.row_major_bins.clear();
            ensure_row_major_bins(d, narrow);
            for (std::size_t threads : {1u, 4u}) {
                platform::PoolScope pool(threads);
                EXPECT_TRUE(same_tree(build_tree_oblivious(p), want))
                    << s.name << " narrow " << narrow << " " << threads;
            }
        }
    }
}

// The handed-over leaves: each listed row once, in the range of the leaf
// the tree routes it to, whether growth ran its full depth, stopped early or
// never split; the tree is the one grown without them.
TEST(ObliviousGrower, LeafRangesHoldEachRowInItsLeaf) {
    GrowCase c = signal_case(3000, 3, 6);
    std::vector<uint32_t> sampled;
    for (uint32_t r = 0; r < 3000; r += 3) sampled.push_back(r);
    struct Case {
        uint64_t depth;
        bool sample;
        double gamma;
    } cases[] = {{4, false, 0.0}, {3, true, 0.0}, {6, false, 40.0}, {0, false, 0.0}};
    for (const Case& k : cases) {
        GrowParams p = c.params(k.depth);
        if (k.sample) p.rows = sampled;
        p.gamma = k.gamma;
        GrownLeafRanges ranges;
        const DecisionTree t = build_tree_oblivious(p, nullptr, &ranges);
        EXPECT_TRUE(same_tree(t, build_tree_oblivious(p))) << k.depth;
        EXPECT_EQ(ranges.listed.data(), p.rows.data());
        ASSERT_EQ(ranges.rows.size(), p.rows.size());
        EXPECT_EQ(ranges.leaves.size(), leaves(t)) << k.depth;
        if (k.gamma > 0.0) {
            // A level's gain stops growth before the depth limit.
            EXPECT_GT(leaves(t), 1u);
            EXPECT_LT(leaves(t), uint64_t{1} << k.depth);
        }
        std::vector<int> seen(3000, 0);
        uint64_t covered = 0;
        for (const LeafRowRange& leaf : ranges.leaves) {
            EXPECT_EQ(t.split_features[leaf.id], LEAF_FEATURE);
            covered += leaf.end - leaf.start;
            for (uint64_t i = leaf.start; i < leaf.end; ++i) {
                const uint32_t r = ranges.rows[i];
                ++seen[r];
                EXPECT_EQ(find_leaf_binned(t, c.data, r), leaf.id) << k.depth << " row " << r;
            }
        }
        EXPECT_EQ(covered, p.rows.size());
        for (uint32_t r : p.rows) EXPECT_EQ(seen[r], 1) << r;
    }
}
