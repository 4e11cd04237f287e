#include "predict/predict_raw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "data/binning.hpp"
#include "predict/predict_fixtures.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {
namespace {

using test::NaN;
using test::TreeMaker;

// Plain recursive reference of the raw evaluator, written from the rules
// directly (numeric bin rule for interval splits, 0.5 rule for categories).
double ref_value(const DecisionTree& t, uint64_t n, const BinnedData& b, std::span<const double> row) {
    if (t.split_features[n] == LEAF_FEATURE) return leaf_value_raw(t, n, b, row);
    uint32_t f = t.split_features[n];
    uint64_t L = t.left_children[n], R = t.right_children[n];
    uint64_t miss = t.missing_goes_left[n] ? L : R;
    double x = f < row.size() ? row[f] : NaN;
    if (std::isnan(x)) return ref_value(t, miss, b, row);
    const auto& e = b.bin_edges[f];
    if (t.is_cat_split[n]) {
        int64_t bin = -1;
        if (b.is_categorical[f]) {
            for (size_t i = 0; i < e.size(); ++i)
                if (e[i] >= x) {
                    if (std::fabs(e[i] - x) < 0.5) bin = int64_t(i);
                    break;
                }
            if (bin < 0) {
                double nl = t.node_count[L], nr = t.node_count[R];
                if (nl + nr > 0)
                    return nl / (nl + nr) * ref_value(t, L, b, row) + nr / (nl + nr) * ref_value(t, R, b, row);
                double hl = std::max(t.node_h_sum[L], 0.0), hr = std::max(t.node_h_sum[R], 0.0);
                if (hl + hr > 0)
                    return hl / (hl + hr) * ref_value(t, L, b, row) + hr / (hl + hr) * ref_value(t, R, b, row);
                return t.values[n];
            }
        } else {
            size_t i = 0;
            while (i < e.size() && e[i] < x) ++i;
            bin = int64_t(std::min(i, e.size() - 1));
        }
        const auto& m = t.cat_left_masks[n];
        bool left = uint64_t(bin) / 64 < m.size() && (m[bin / 64] >> (bin % 64)) & 1;
        return ref_value(t, left ? L : R, b, row);
    }
    uint16_t sb = t.split_bins[n];
    // A split past the edges keeps every value left; at the last edge a
    // value above it goes right.
    return ref_value(t, (sb >= e.size() || x <= e[sb]) ? L : R, b, row);
}

TEST(PredictRaw, RawEqualsRowBinsOnTrainingRows) {
    // Every training value is a category or a numeric value binned with the
    // same edges, so raw and binned walks must agree, interval splits included.
    struct Case { int depth; bool cats; uint32_t seed; };
    for (Case c : {Case{3, false, 1}, Case{6, false, 2}, Case{4, true, 3}, Case{7, true, 4}}) {
        test::Dataset d = test::make_dataset(400, 5, 3, c.seed);
        std::vector<uint16_t> bins = test::bin_row_major(d);
        std::vector<uint16_t> columns = test::bin_feature_major(d);
        DecisionTree tree = test::random_tree(d, c.depth, c.seed * 7, c.cats);
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            std::span<const double> row(&d.x[r * d.n_features], d.n_features);
            double binned = tree_value_bin_matrix(tree, columns, d.n_rows, r, {});
            ASSERT_EQ(tree_value_row_bins_plain(tree, bins, d.n_features, r), binned);
            ASSERT_EQ(tree_value_row_bins(tree, bins, d.n_features, r), binned);
            ASSERT_EQ(tree_value_raw(tree, 0, d.binned, row), binned) << "row " << r;
            ASSERT_EQ(tree.values[leaf_index_raw(tree, d.binned, row)], binned);
            if (!c.cats) {
                ASSERT_EQ(tree_value_raw_plain(tree, d.binned, row), binned);
            }
        }
    }
}

TEST(PredictRaw, BlendsMatchRecursiveReference) {
    // Values between categories blend at every categorical node on the path,
    // nesting blends; the iterative walk must give the recursive result exactly.
    test::Dataset d = test::make_dataset(300, 3, 4, 11);
    for (uint64_t r = 0; r < d.n_rows; ++r)
        for (uint64_t f = 3; f < 7; ++f)
            if (r % 3 == 0) d.x[r * d.n_features + f] += 0.7 + 0.1 * double(f);  // unknown
    for (uint32_t seed : {5u, 6u, 7u}) {
        DecisionTree tree = test::random_tree(d, 8, seed, true);
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            std::span<const double> row(&d.x[r * d.n_features], d.n_features);
            ASSERT_EQ(tree_value_raw(tree, 0, d.binned, row), ref_value(tree, 0, d.binned, row));
        }
    }
}

BinnedData edges_only(std::vector<std::vector<double>> edges, std::vector<bool> cat) {
    BinnedData b;
    b.bin_edges = std::move(edges);
    b.is_categorical = std::move(cat);
    b.n_features = b.bin_edges.size();
    return b;
}

TEST(PredictRaw, IntervalSplitOnNumericFeatureUsesNumericBins) {
    // Bins 1 and 2 of edges [1, 2, 3, 4] go left: (1, 3] in raw values.
    BinnedData b = edges_only({{1.0, 2.0, 3.0, 4.0}}, {false});
    TreeMaker m;
    auto [l, r] = m.cat_split(0, 0, {1, 2}, /*mgl=*/false);
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    struct Case { double x; double want; };
    for (Case c : {Case{0.5, 1.0}, Case{1.0, 1.0}, Case{1.5, -1.0}, Case{2.0, -1.0}, Case{2.9, -1.0},
                   Case{3.0, -1.0}, Case{3.2, 1.0}, Case{100.0, 1.0}, Case{NaN, 1.0}}) {
        std::vector<double> row{c.x};
        EXPECT_EQ(tree_value_raw(m.t, 0, b, row), c.want) << c.x;
        EXPECT_EQ(m.t.values[leaf_index_raw(m.t, b, row)], c.want) << c.x;
    }
}

TEST(PredictRaw, CategoryMatchAndBlend) {
    BinnedData b = edges_only({{3.0, 4.0}}, {true});
    TreeMaker m;
    auto [l, r] = m.cat_split(0, 0, {0}, true, /*value=*/7.0);
    m.t.values[l] = 1.0;
    m.t.values[r] = 5.0;
    m.t.node_count[l] = 30;
    m.t.node_count[r] = 10;
    auto value = [&](double x) { return tree_value_raw(m.t, 0, b, std::vector<double>{x}); };
    // A value is its code truncated toward zero, as binning takes it.
    EXPECT_EQ(value(3.0), 1.0);
    EXPECT_EQ(value(3.9), 1.0);  // code 3
    EXPECT_EQ(value(4.0), 5.0);
    EXPECT_EQ(value(2.6), 0.75 * 1.0 + 0.25 * 5.0);  // code 2: unknown
    EXPECT_EQ(value(3.5), 1.0);
    // The leaf-id walk sends an unknown category right.
    EXPECT_EQ(leaf_index_raw(m.t, b, std::vector<double>{5.5}), r);
    // Counts 0: hessian sums; both not positive: the node's own value.
    m.t.node_count[l] = m.t.node_count[r] = 0;
    m.t.node_h_sum[l] = 1.0;
    m.t.node_h_sum[r] = 3.0;
    EXPECT_EQ(value(5.5), 0.25 * 1.0 + 0.75 * 5.0);
    m.t.node_h_sum[l] = -2.0;
    m.t.node_h_sum[r] = NaN;
    EXPECT_EQ(value(5.5), 7.0);
}

TEST(PredictRaw, UnkeptLevelsTakeTheOverflowBinWhereTrainingDid) {
    // 40 levels, 5 kept: the other 35 trained in the overflow bin (5). A new
    // row with such a level, or a level never seen, must walk as training
    // did, on raw rows and on bins alike. A column whose levels were all kept
    // keeps blending an unknown level.
    const uint64_t n = 400;
    std::vector<double> x(n * 2);
    for (uint64_t r = 0; r < n; ++r) {
        x[r * 2] = double(r % 40);
        x[r * 2 + 1] = double(r % 3);
    }
    BinnedData b = binned_data_new(x, n, 2, 16, {true, true}, 5);
    ASSERT_EQ(b.bin_edges[0].size(), 5u);
    ASSERT_EQ(b.cat_overflow, (std::vector<bool>{true, false}));
    TreeMaker m;
    auto [l, r] = m.cat_split(0, 0, {5}, /*mgl=*/false);
    auto [rl, rr] = m.cat_split(r, 1, {0});
    m.t.values[l] = 1.0;
    m.t.values[rl] = 2.0;
    m.t.values[rr] = 3.0;
    m.t.node_count[rl] = m.t.node_count[rr] = 1;
    for (uint64_t row = 0; row < n; ++row) {
        std::span<const double> raw(&x[row * 2], 2);
        double trained = tree_value_bin_matrix(m.t, b.bin_indices, n, row, {});
        ASSERT_EQ(tree_value_raw(m.t, 0, b, raw), trained) << row;
    }
    // Unseen rows: level 17 (unkept), 1000 (never seen), NaN; column 1 gets
    // level 7 (unknown there) or 2.
    std::vector<double> fresh = {17.0, 2.0, 1000.0, 2.0, NaN, 2.0, 17.0, 7.0};
    std::vector<uint16_t> rows = bin_rows_row_major(fresh, 4, 2, b.bin_edges, b.is_categorical, b.cat_overflow);
    std::vector<uint16_t> cols = bin_rows_feature_major(fresh, 4, 2, b.bin_edges, b.is_categorical, b.cat_overflow);
    EXPECT_EQ(rows, (std::vector<uint16_t>{5, 2, 5, 2, MISSING_BIN, 2, 5, MISSING_BIN}));
    const double expected_raw[] = {1.0, 1.0, 3.0, 1.0};
    for (uint64_t row = 0; row < 4; ++row) {
        std::span<const double> raw(&fresh[row * 2], 2);
        EXPECT_EQ(tree_value_raw(m.t, 0, b, raw), expected_raw[row]) << row;
        EXPECT_EQ(tree_value_bin_matrix(m.t, cols, 4, row, {}), expected_raw[row]) << row;
    }
    // Without the flag (a hand-made record), an unkept level is unknown:
    // the blend at the first node.
    b.cat_overflow.clear();
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::span<const double>(fresh.data(), 2)), 0.0);
}

TEST(PredictRaw, CategoryPairRoutesOrBlends) {
    BinnedData b = edges_only({{1.0, 2.0}, {5.0, 6.0}}, {true, true});
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 0, /*mgl=*/false, 9.0);
    m.t.cat_pair_feat2[0] = 1;
    m.t.cat_pair_k_buckets[0] = 2;
    m.t.cat_pair_bucket_map_a[0] = {0, 1};
    m.t.cat_pair_bucket_map_b[0] = {1, 0};
    m.t.cat_pair_cell_mask[0] = 0b0010;  // cell 2 * a + b = 1 goes left
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    m.t.node_count[l] = 1;
    m.t.node_count[r] = 3;
    auto value = [&](double a, double c) { return tree_value_raw(m.t, 0, b, std::vector<double>{a, c}); };
    EXPECT_EQ(value(1.0, 5.0), -1.0);  // buckets (0, 1): cell 1
    EXPECT_EQ(value(1.0, 6.0), 1.0);   // cell 0
    EXPECT_EQ(value(2.0, 5.0), 1.0);   // cell 3
    EXPECT_EQ(value(1.0, 7.0), 0.25 * -1.0 + 0.75 * 1.0);  // undecided: blend
    EXPECT_EQ(value(NaN, 5.0), 1.0);   // first feature missing: missing rule
    // The leaf-id walk sends an undecided pair by the missing rule.
    EXPECT_EQ(leaf_index_raw(m.t, b, std::vector<double>{1.0, 7.0}), r);
}

TEST(PredictRaw, ScoreSplitRoutesOnScore) {
    BinnedData b = edges_only({{0.0}}, {false});
    TreeMaker m;
    auto [l, r] = m.split(0, SCORE_SPLIT_FEATURE, 0, /*mgl=*/false);
    m.t.oblique_thresholds[0] = 0.5f;
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    std::vector<double> row{0.0};
    EXPECT_EQ(tree_value_raw_scored(m.t, 0, b, row, 0.5), -1.0);
    EXPECT_EQ(tree_value_raw_scored(m.t, 0, b, row, 0.6), 1.0);
    EXPECT_EQ(tree_value_raw_scored(m.t, 0, b, row, -1e9), -1.0);
    EXPECT_EQ(tree_value_raw_scored(m.t, 0, b, row, INFINITY), 1.0);  // not finite: missing rule
    EXPECT_EQ(tree_value_raw_scored(m.t, 0, b, row, NaN), 1.0);
    EXPECT_EQ(leaf_index_raw(m.t, b, row), r);
}

TEST(PredictRaw, VirtualColumnsAreEvaluatedWhereUsed) {
    // Feature 2 is x0 - x1 (virtual), feature 3 is virtual without definition.
    BinnedData b = edges_only({{0.0, 1.0}, {0.0, 1.0}, {-1.0, 0.0, 1.0}, {0.0}}, {false, false});
    b.virtual_first_id = 2;
    b.virtual_defs.push_back(vf::Diff{0, 1});
    TreeMaker m;
    auto [l, r] = m.split(0, 2, 1, /*mgl=*/true);  // left when x0 - x1 <= 0
    m.t.values[l] = -1.0;
    auto [rl, rr] = m.split(r, 3, 0, /*mgl=*/false);
    m.t.values[rl] = 2.0;
    m.t.values[rr] = 3.0;
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{0.2, 0.5}), -1.0);
    // Feature 3 has no value: its node follows the missing direction (right).
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{0.9, 0.5}), 3.0);
    // A NaN input makes the derived value missing: left.
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{NaN, 0.5}), -1.0);
}

TEST(PredictRaw, LeafTermsReadFeatureValuesAndMatchRowBins) {
    test::Dataset d = test::make_dataset(200, 4, 0, 21);
    std::vector<uint16_t> bins = test::bin_row_major(d);
    std::vector<uint16_t> columns = test::bin_feature_major(d);
    DecisionTree tree = test::random_tree(d, 3, 9, false);
    uint64_t n = tree.values.size();
    tree.ramp_k = 2;
    for (uint64_t v = 0; v < n; ++v) {
        tree.ramp_slopes.push_back(0.25 + double(v));
        tree.ramp_slopes.push_back(-0.5);
        tree.ramp_features.push_back(uint32_t(v % 4));
        tree.ramp_features.push_back(v % 3 == 0 ? NO_FEATURE : 3);
        tree.leaf_pair_slopes.push_back(0.125 * double(v));
        tree.leaf_pair_features.push_back(1);
        tree.leaf_pair_features.push_back(2);
    }
    tree.quad_n_interactions = 1;
    tree.quad_pairs = {{0, 3}};
    tree.quad_slopes.assign(n, 0.01);
    for (uint64_t r = 0; r < d.n_rows; ++r) {
        std::span<const double> row(&d.x[r * d.n_features], d.n_features);
        double binned = tree_value_bin_matrix(tree, columns, d.n_rows, r, {});
        ASSERT_EQ(tree_value_row_bins(tree, bins, d.n_features, r), binned) << r;
        // Raw adds the terms to the value one by one, binned adds their sum.
        ASSERT_DOUBLE_EQ(tree_value_raw(tree, 0, d.binned, row), binned) << r;
    }
}

TEST(PredictRaw, LookupLeaves) {
    BinnedData b = edges_only({{1.0, 2.0, 3.0}, {0.0, 10.0, 20.0, 30.0}}, {true, false});
    TreeMaker m;
    auto [l, r] = m.split(0, 1, 1);
    CatLookup cat;
    cat.feature = 0;
    cat.bin_values = {10.0, 20.0};
    cat.default_value = -5.0;
    m.t.cat_lookups[l] = cat;
    CatLookup num;
    num.is_numeric = true;
    num.feature = 1;
    num.n_coarse_bins = 2;
    num.bin_values = {100.0, 200.0};
    num.default_value = -7.0;
    m.t.cat_lookups[r] = num;
    m.t.values[l] = 1e6;  // a lookup replaces the leaf value
    auto value = [&](double a, double c) { return tree_value_raw(m.t, 0, b, std::vector<double>{a, c}); };
    EXPECT_EQ(value(1.0, 5.0), 10.0);
    EXPECT_EQ(value(1.8, 5.0), 10.0);  // code 1
    EXPECT_EQ(value(2.5, 5.0), 20.0);  // code 2
    EXPECT_EQ(value(3.0, 5.0), -5.0);  // cell 2 is past the values
    EXPECT_EQ(value(0.5, 5.0), -5.0);  // code 0: unknown category
    EXPECT_EQ(value(NaN, 5.0), -5.0);
    // Numeric: bins 0..3 of four edges; coarse = min(1, bin * 2 / 256) = 0.
    EXPECT_EQ(value(1.0, 25.0), 100.0);
    // Feature 1 past the row is missing (left); the lookup still reads feature 0.
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{1.0}), 10.0);
    // A lookup feature with no value gives the default.
    m.t.cat_lookups[l]->feature = 5;
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{1.0, 5.0}), -5.0);
}

TEST(PredictRaw, ObliqueProjectionUsesNumericBins) {
    BinnedData b = edges_only({{1.0, 2.0, 3.0}, {10.0, 20.0}}, {false, false});
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 0, /*mgl=*/false);
    m.t.is_oblique_split[0] = true;
    m.t.oblique_features = {0, 1, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE};
    m.t.oblique_weights = {1.0f, 0.5f, 0, 0, 0, 0};
    m.t.oblique_thresholds[0] = 2.0f;
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    auto proj = [&](double a, double c) { return oblique_projection_raw(m.t, 0, b, std::vector<double>{a, c}); };
    EXPECT_EQ(proj(2.5, 15.0).value, 2.0 + 0.5);  // bins 2 and 1
    EXPECT_EQ(proj(0.0, 99.0).value, 0.0 + 0.5);
    EXPECT_FALSE(proj(NaN, 15.0).available);
    EXPECT_FALSE(oblique_projection_raw(m.t, 0, b, std::vector<double>{2.5}).available);
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{1.5, 5.0}), -1.0);  // 1 + 0 <= 2
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{2.5, 15.0}), 1.0);
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{NaN, 15.0}), 1.0);  // missing: right
}

TEST(PredictRaw, NumericSplitPastEdgesGoesLeft) {
    BinnedData b = edges_only({{1.0, 2.0}}, {false});
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 5, false);
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{1e9}), -1.0);
    EXPECT_EQ(tree_value_raw_plain(m.t, b, std::vector<double>{1e9}), -1.0);
    EXPECT_EQ(tree_value_raw_plain(m.t, b, std::vector<double>{NaN}), 1.0);
}

TEST(PredictRaw, SplitAtLastEdgeSendsLargerValuesRight) {
    // Raw rows compare with the edge itself: a value above the last edge
    // goes right, though a bin walk would find it in the last bin (left).
    BinnedData b = edges_only({{1.0, 2.0}}, {false});
    TreeMaker m;
    auto [l, r] = m.split(0, 0, 1, false);
    m.t.values[l] = -1.0;
    m.t.values[r] = 1.0;
    struct Case { double x; bool left; };
    for (Case c : {Case{0.0, true}, Case{2.0, true}, Case{2.5, false}, Case{1e300, false}}) {
        std::vector<double> row{c.x};
        const double want = c.left ? -1.0 : 1.0;
        EXPECT_EQ(tree_value_raw(m.t, 0, b, row), want) << c.x;
        EXPECT_EQ(tree_value_raw_plain(m.t, b, row), want) << c.x;
        EXPECT_EQ(leaf_index_raw(m.t, b, row), c.left ? l : r) << c.x;
    }
    m.t.split_bins[0] = 0;
    EXPECT_EQ(tree_value_raw(m.t, 0, b, std::vector<double>{1.5}), 1.0);
}

TEST(PredictRaw, MalformedTreesThrowInsteadOfLooping) {
    BinnedData b = edges_only({{1.0}}, {false});
    TreeMaker m;
    m.split(0, 0, 0);
    m.t.left_children[0] = 0;  // a cycle
    m.t.right_children[0] = 0;
    std::vector<double> row{0.5};
    EXPECT_THROW(tree_value_raw(m.t, 0, b, row), std::logic_error);
    EXPECT_THROW(tree_value_raw_plain(m.t, b, row), std::logic_error);
    EXPECT_THROW(leaf_index_raw(m.t, b, row), std::logic_error);
    m.t.left_children[0] = 9;  // out of range
    EXPECT_THROW(tree_value_raw(m.t, 0, b, row), std::logic_error);
}

}  // namespace
}  // namespace korvane
