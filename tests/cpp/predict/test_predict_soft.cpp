#include "predict/predict_soft.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "predict/predict_fixtures.hpp"
#include "predict/predict_raw.hpp"

namespace korvane {
namespace {

using test::NaN;
using test::TreeMaker;

BinnedData edges_only(std::vector<std::vector<double>> edges, std::vector<bool> cat) {
    BinnedData b;
    b.bin_edges = std::move(edges);
    b.is_categorical = std::move(cat);
    b.n_features = b.bin_edges.size();
    return b;
}

// Stump on feature 0 at edge 1.0 (bin 1): left 2, right 6.
TreeMaker stump() {
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 1, true, 4.5);
    m.t.values[l] = 2.0;
    m.t.values[r] = 6.0;
    return m;
}

TEST(PredictSoft, EdgeValueSplitsEvenly) {
    BinnedData b = edges_only({{0.0, 1.0, 2.0}}, {false});
    TreeMaker m = stump();
    std::vector<double> scales{1.0};
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{1.0}, scales, 0.3), 4.0);
    // Left share 1 / (1 + exp(-(t - x) / (h * s))) with t = 1, x = 0.8, s = 2.
    std::vector<double> scales2{2.0};
    double p = 1.0 / (1.0 + std::exp(-(1.0 - 0.8) / (0.3 * 2.0)));
    double wl = p, wr = 1.0 - wl;
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{0.8}, scales2, 0.3), wl * 2.0 + wr * 6.0);
    // A scale that is missing or not positive counts as 1.
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{0.8}, std::vector<double>{-3.0}, 0.3),
              tree_value_soft(m.t, b, std::vector<double>{0.8}, std::vector<double>{}, 0.3));
    // Missing values route hard.
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{NaN}, scales, 0.3), 2.0);
}

TEST(PredictSoft, SmallBandwidthIsHardAndTinyWeightsAreDropped) {
    BinnedData b = edges_only({{0.0, 1.0, 2.0}}, {false});
    TreeMaker m = stump();
    std::vector<double> scales{1.0};
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{0.5}, scales, 1e-6), 2.0);
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{1.5}, scales, 1e-6), 6.0);
    // Right weight just below 1e-4: the right leaf adds nothing.
    double h = 0.1, x = 1.0 - h * std::log(1.0 / 5e-5 - 1.0);
    double p = 1.0 / (1.0 + std::exp(-(1.0 - x) / h));
    ASSERT_LT(1.0 - p, 1e-4);
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{x}, scales, h), p * 2.0);
}

TEST(PredictSoft, SplitPastEdgesGoesHardLeftAndLookupsAreRead) {
    BinnedData b = edges_only({{0.0, 1.0}}, {false});
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 2);
    m.t.values[l] = 3.0;
    m.t.values[r] = 9.0;
    CatLookup lk;
    lk.feature = 0;
    lk.is_numeric = true;
    lk.bin_values = {100.0};
    m.t.cat_lookups[l] = lk;
    m.t.ramp_k = 1;
    m.t.ramp_slopes = {0.0, 0.5, 0.0};
    m.t.ramp_features = {NO_FEATURE, 0, NO_FEATURE};
    // A leaf with a lookup gives the row's cell, as hard routing does: the
    // ramp belongs to the leaf value the cell replaces.
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{0.7}, std::vector<double>{1.0}, 1.0), 100.0);
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{0.7}), 100.0);
    // Without the lookup: leaf value plus ramp (0.5 * bin 1).
    m.t.cat_lookups[l].reset();
    EXPECT_EQ(tree_value_soft(m.t, b, std::vector<double>{0.7}, std::vector<double>{1.0}, 1.0), 3.5);
}

// Stump on feature 0 at edge 1.0 whose leaves carry one kind of term on
// features 0 and 1 (edges 0, 1, 2 each): the soft walk must give each leaf
// what hard routing gives at it.
struct TermCase {
    const char* name;
    void (*add)(DecisionTree& t, uint32_t l, uint32_t r);
};

const TermCase kTermCases[] = {
    {"ramp",
     [](DecisionTree& t, uint32_t l, uint32_t r) {
         t.ramp_k = 1;
         t.ramp_features.assign(t.values.size(), NO_FEATURE);
         t.ramp_slopes.assign(t.values.size(), 0.0);
         t.ramp_features[l] = 1;
         t.ramp_slopes[l] = 0.5;
         t.ramp_features[r] = 0;
         t.ramp_slopes[r] = -1.5;
     }},
    {"pair",
     [](DecisionTree& t, uint32_t l, uint32_t r) {
         t.leaf_pair_slopes.assign(t.values.size(), 0.0);
         t.leaf_pair_features.assign(2 * t.values.size(), NO_FEATURE);
         for (uint32_t n : {l, r}) {
             t.leaf_pair_features[2 * n] = 0;
             t.leaf_pair_features[2 * n + 1] = 1;
         }
         t.leaf_pair_slopes[l] = 0.75;
         t.leaf_pair_slopes[r] = -2.0;
     }},
    {"quadratic",
     [](DecisionTree& t, uint32_t l, uint32_t r) {
         t.quad_n_interactions = 1;
         t.quad_pairs = {{0, 1}};
         t.quad_slopes.assign(t.values.size(), 0.0);
         t.quad_slopes[l] = 1.25;
         t.quad_slopes[r] = 0.5;
     }},
    {"lookup",
     [](DecisionTree& t, uint32_t l, uint32_t) {
         CatLookup lk;
         lk.feature = 1;
         lk.is_numeric = true;
         lk.n_coarse_bins = 256;
         lk.bin_values = {-7.0, 11.0, 13.0};
         t.cat_lookups[l] = lk;
     }},
};

TEST(PredictSoft, LeavesGiveTheirWholeOutput) {
    BinnedData b = edges_only({{0.0, 1.0, 2.0}, {0.0, 1.0, 2.0}}, {false, false});
    const std::vector<std::vector<double>> rows = {{0.3, 1.6}, {1.7, 0.4}, {0.9, 2.0}, {1.2, NaN}, {NaN, 1.1}};
    const std::vector<double> scales{1.0, 1.0};
    for (const TermCase& c : kTermCases) {
        SCOPED_TRACE(c.name);
        TreeMaker m = stump();
        c.add(m.t, 1, 2);
        bool term_seen = false;
        for (const std::vector<double>& row : rows) {
            const double hard = tree_value_raw(m.t, 0, b, row);
            EXPECT_EQ(tree_value_soft(m.t, b, row, scales, 1e-9), hard);
            // At a wide bandwidth both leaves count with their shares.
            const double h = 0.4;
            const double left = leaf_value_raw(m.t, 1, b, row), right = leaf_value_raw(m.t, 2, b, row);
            term_seen = term_seen || left != m.t.values[1] || right != m.t.values[2];
            if (std::isnan(row[0])) {
                EXPECT_EQ(tree_value_soft(m.t, b, row, scales, h), left);
                continue;
            }
            const double p = 1.0 / (1.0 + std::exp(-(1.0 - row[0]) / h));
            const double wl = p, wr = 1.0 - wl;
            double want = 0.0;
            if (wr > 1e-4) want += wr * right;  // summed in the walk's order
            if (wl > 1e-4) want = wl * left + want;
            EXPECT_DOUBLE_EQ(tree_value_soft(m.t, b, row, scales, h), want);
        }
        EXPECT_TRUE(term_seen);  // the case's term moves some row's output
    }
}

// Recursive reference of the soft walk for trees too shallow to fill the
// stack; contributions are summed left subtree first, as the walk does.
void ref_soft(const DecisionTree& t, uint64_t n, double w, const BinnedData& b,
              std::span<const double> row, double h, double& sum) {
    if (w < 1e-4) return;
    if (t.split_features[n] == LEAF_FEATURE) {
        sum += w * leaf_value_raw(t, n, b, row);
        return;
    }
    uint32_t f = t.split_features[n];
    uint64_t L = t.left_children[n], R = t.right_children[n];
    double x = row[f];
    if (std::isnan(x)) return ref_soft(t, t.missing_goes_left[n] ? L : R, w, b, row, h, sum);
    const auto& e = b.bin_edges[f];
    if (t.split_bins[n] >= e.size()) return ref_soft(t, L, w, b, row, h, sum);
    double p = 1.0 / (1.0 + std::exp(-(e[t.split_bins[n]] - x) / h));
    double wl = w * p, wr = w - wl;
    if (wl > 1e-4) ref_soft(t, L, wl, b, row, h, sum);
    if (wr > 1e-4) ref_soft(t, R, wr, b, row, h, sum);
}

TEST(PredictSoft, MatchesRecursiveReference) {
    test::Dataset d = test::make_dataset(200, 4, 0, 31);
    for (uint32_t seed : {1u, 2u}) {
        DecisionTree tree = test::random_tree(d, 6, seed, false);
        // Every leaf carries a ramp, a pair and a quadratic term.
        const uint64_t n_nodes = tree.values.size();
        tree.ramp_k = 1;
        tree.ramp_features.assign(n_nodes, 2);
        tree.ramp_slopes.assign(n_nodes, 0.01 * seed);
        tree.leaf_pair_features.assign(2 * n_nodes, 1);
        tree.leaf_pair_slopes.assign(n_nodes, -0.002);
        tree.quad_n_interactions = 1;
        tree.quad_pairs = {{0, 3}};
        tree.quad_slopes.assign(n_nodes, 0.003);
        std::vector<double> ones(d.n_features, 1.0);
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            std::span<const double> row(&d.x[r * d.n_features], d.n_features);
            double want = 0.0;
            ref_soft(tree, 0, 1.0, d.binned, row, 0.2, want);
            ASSERT_EQ(tree_value_soft(tree, d.binned, row, ones, 0.2), want);
        }
    }
}

TEST(PredictSoft, DeepTreeStaysWithinTheStack) {
    // A chain 200 deep with wide soft shares: the walk drops what does not
    // fit and never writes past its fixed stack.
    std::vector<double> edges;
    for (int e = 0; e < 300; ++e) edges.push_back(double(e));
    BinnedData b = edges_only({edges}, {false});
    TreeMaker m;
    uint32_t n = 0;
    for (int k = 0; k < 200; ++k) {
        auto [l, r] = m.split(n, 0, uint16_t(k + 1));
        m.t.values[r] = 1.0;
        n = l;
    }
    m.t.values[n] = 1.0;
    double v = tree_value_soft(m.t, b, std::vector<double>{100.0}, std::vector<double>{1.0}, 1e3);
    EXPECT_GT(v, 0.0);
    EXPECT_LE(v, 1.0 + 1e-12);
}

TEST(PredictShrunk, NodeWeightFollowsHessianAndDepth) {
    BinnedData b = edges_only({{0.0, 1.0, 2.0}}, {false});
    TreeMaker m = stump();  // own value 4.5
    std::vector<double> row{0.5};
    m.t.node_h_sum[0] = 0.0;
    EXPECT_EQ(tree_value_shrunk(m.t, 0, b, row, 0, 1.0), 4.5);
    m.t.node_h_sum[0] = 1e12;
    EXPECT_NEAR(tree_value_shrunk(m.t, 0, b, row, 0, 1.0), 2.0, 1e-9);
    // w = H / (tau * 2^min(depth, 20) + H).
    m.t.node_h_sum[0] = 3.0;
    double w = 3.0 / (2.0 * 4.0 + 3.0);
    EXPECT_EQ(tree_value_shrunk(m.t, 0, b, row, 2, 2.0), w * 2.0 + (1.0 - w) * 4.5);
    EXPECT_EQ(tree_value_shrunk(m.t, 0, b, row, 25, 2.0), tree_value_shrunk(m.t, 0, b, row, 20, 2.0));
    EXPECT_NE(tree_value_shrunk(m.t, 0, b, row, 19, 2.0), tree_value_shrunk(m.t, 0, b, row, 20, 2.0));
}

// Recursive reference of the shrunk evaluator, with categorical blends.
double ref_shrunk(const DecisionTree& t, uint64_t n, const BinnedData& b, std::span<const double> row,
                  uint64_t depth, double tau) {
    if (t.split_features[n] == LEAF_FEATURE) return t.values[n];
    double H = t.node_h_sum[n];
    double D = tau * std::pow(2.0, double(std::min<uint64_t>(depth, 20))) + H;
    double w = D > 0 ? H / D : 1.0;
    uint64_t L = t.left_children[n], R = t.right_children[n];
    RawStep s = raw_route<RawWalk::Value>(t, n, b, row);
    if (s == RawStep::Blend) {
        double sl, sr;
        if (!blend_shares(t, n, sl, sr)) return t.values[n];
        return w * (sl * ref_shrunk(t, L, b, row, depth + 1, tau) +
                    sr * ref_shrunk(t, R, b, row, depth + 1, tau)) +
               (1 - w) * t.values[n];
    }
    return w * ref_shrunk(t, s == RawStep::Left ? L : R, b, row, depth + 1, tau) + (1 - w) * t.values[n];
}

TEST(PredictShrunk, MatchesRecursiveReferenceWithBlends) {
    test::Dataset d = test::make_dataset(200, 3, 3, 41);
    for (uint64_t r = 0; r < d.n_rows; r += 2) d.x[r * d.n_features + 4] += 0.9;  // unknown
    DecisionTree tree = test::random_tree(d, 7, 3, true);
    for (uint64_t r = 0; r < d.n_rows; ++r) {
        std::span<const double> row(&d.x[r * d.n_features], d.n_features);
        ASSERT_EQ(tree_value_shrunk(tree, 0, d.binned, row, 0, 0.7), ref_shrunk(tree, 0, d.binned, row, 0, 0.7));
    }
}

TEST(PredictSoft, EveryColumnWithEdgesGetsItsScale) {
    // Two raw columns and a virtual one past them: the virtual column's
    // scale is the rule's scale of its own edges, not 1.0.
    BinnedData b = edges_only({{0.0, 1.0, 4.0, 8.0}, {0.0, 10.0}, {-0.2, 0.0, 0.1}}, {false, false, false});
    b.n_raw_features = 2;
    b.virtual_first_id = 2;
    b.virtual_defs.push_back(vf::Diff{0, 1});
    const std::vector<double> s = soft_feature_scales(b);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2], soft_leaf_feature_scales({b.bin_edges[2]}, 1)[0]);
    EXPECT_DOUBLE_EQ(s[2], 0.3 / 3.0);
    EXPECT_EQ(s[0], 2.0);
    EXPECT_EQ(s[1], 5.0);
}

TEST(PredictSoft, FeatureScalesFromEdges) {
    std::vector<double> s = soft_leaf_feature_scales({{0.0, 1.0, 4.0, 8.0}, {3.0}, {}, {2.0, 2.0}}, 5);
    EXPECT_EQ(s, (std::vector<double>{2.0, 1.0, 1.0, 1.0, 1.0}));
    EXPECT_EQ(soft_leaf_feature_scales({{0.0, 4.0}, {0.0, 8.0}}, 1), (std::vector<double>{2.0}));
}

}  // namespace
}  // namespace korvane
