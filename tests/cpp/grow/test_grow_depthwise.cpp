#include "grow/grow_depthwise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "data/binned_fixture.hpp"
#include "data/binning.hpp"
#include "grow/grow_fixtures.hpp"
#include "grow/grow_leafwise.hpp"
#include "grow/node_steps.hpp"
#include "split/extra_trees_split.hpp"
#include "platform/parallel.hpp"
#include "split/histogram.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// One feature with `n_bins` bins, `per_bin` rows per bin, target f(bin).
template <class F>
GrowCase one_feature_case(uint16_t n_bins, int per_bin, F target) {
    std::vector<uint16_t> col;
    std::vector<double> y;
    for (int k = 0; k < per_bin; ++k)
        for (uint16_t b = 0; b < n_bins; ++b) {
            col.push_back(b);
            y.push_back(target(b));
        }
    return regression_case(binned_from_columns({col}, n_bins), y);
}

double root_value(const GrowCase& c, double lambda) {
    double G = 0, H = 0;
    for (uint32_t r : c.rows) {
        G += c.grad[r];
        H += c.hess[r];
    }
    double n = std::max<double>(c.rows.size(), 1.0);
    return -G / (H + (lambda + lambda / std::sqrt(n)));
}

}  // namespace

TEST(GrowDepthwise, NodeIdsAreDepthFirstLeftSubtreeFirst) {
    // A linear target over 16 bins: every node above depth 3 splits.
    GrowCase c = one_feature_case(16, 20, [](uint16_t b) { return double(b); });
    GrowParams p = c.params(3);
    p.lambda = 1e-6;  // so that splitting a node of large mean still gains
    DecisionTree t = build_tree_depthwise(p);
    ASSERT_EQ(t.split_features.size(), 15u);
    // Pre-order: root 0 -> (1, 2); 1 -> (3, 4); 3 -> (5, 6); 4 -> (7, 8);
    // 2 -> (9, 10); 9 -> (11, 12); 10 -> (13, 14).
    EXPECT_EQ(t.left_children, (std::vector<uint32_t>{1, 3, 9, 5, 7, 0, 0, 0, 0, 11, 13, 0, 0, 0, 0}));
    EXPECT_EQ(t.right_children, (std::vector<uint32_t>{2, 4, 10, 6, 8, 0, 0, 0, 0, 12, 14, 0, 0, 0, 0}));
    for (uint32_t leaf : {5u, 6u, 7u, 8u, 11u, 12u, 13u, 14u})
        EXPECT_EQ(t.split_features[leaf], LEAF_FEATURE) << leaf;
    // Leaves in pre-order cover increasing bins, so their values increase.
    const uint32_t order[] = {5, 6, 7, 8, 11, 12, 13, 14};
    for (int i = 0; i + 1 < 8; ++i) EXPECT_LT(t.values[order[i]], t.values[order[i + 1]]);
    // Every node records its rows and hessian sum.
    EXPECT_EQ(t.node_count[0], 320u);
    EXPECT_EQ(t.node_count[1] + t.node_count[2], 320u);
    EXPECT_EQ(t.node_h_sum[0], 320.0);
}

TEST(GrowDepthwise, SingleLeafCases) {
    GrowCase c = one_feature_case(8, 10, [](uint16_t b) { return b < 4 ? -1.0 : 2.0; });
    struct Case {
        const char* name;
        uint64_t max_depth;
        uint64_t n_rows;
        double min_child_weight;
    } cases[] = {
        {"max_depth 0", 0, 80, 1.0},
        {"no rows", 4, 0, 1.0},
        {"one row", 4, 1, 1.0},
        {"root hessian below min_child_weight", 4, 80, 1000.0},
    };
    for (const auto& k : cases) {
        GrowCase cc = c;
        cc.rows.resize(k.n_rows);
        GrowParams p = cc.params(k.max_depth);
        p.min_child_weight = k.min_child_weight;
        DecisionTree t = build_tree_depthwise(p);
        ASSERT_EQ(t.split_features.size(), 1u) << k.name;
        EXPECT_EQ(t.split_features[0], LEAF_FEATURE) << k.name;
        EXPECT_DOUBLE_EQ(t.values[0], root_value(cc, 1.0)) << k.name;
        EXPECT_EQ(t.node_count[0], k.n_rows) << k.name;
        EXPECT_TRUE(t.ramp_slopes.empty() && t.ramp_k == 1 && t.quad_n_interactions == 0);
    }
}

TEST(GrowDepthwise, RecoversAStepFunction) {
    // Feature 0 carries a step at bin 37 of 100; feature 1 is noise.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> bin(0, 99);
    std::vector<uint16_t> x0, x1;
    std::vector<double> y;
    for (int i = 0; i < 4000; ++i) {
        x0.push_back(static_cast<uint16_t>(bin(rng)));
        x1.push_back(static_cast<uint16_t>(bin(rng)));
        y.push_back(x0.back() <= 36 ? -2.0 : 3.0);
    }
    GrowCase c = regression_case(binned_from_columns({x0, x1}, 100), y);
    DecisionTree t = build_tree_depthwise(c.params(3));
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_EQ(t.split_bins[0], 36);
    // Pure children: nothing left to split, so the tree is the step.
    ASSERT_EQ(t.split_features.size(), 3u);
    for (int i = 0; i < 4000; ++i) {
        double v = t.values[find_leaf_binned(t, c.data, i)];
        EXPECT_NEAR(v, y[i], 0.01) << i;
    }
}

TEST(GrowDepthwise, SameTreeForOneThreadAndMany) {
    // Large enough that histogram builds, feature searches and the
    // permutation gate all take their parallel forms.
    GrowCase c = regression_case(random_columns(20000, 8, 64, 11), normal_values(20000, 12));
    // Every feature carries some signal, so any sampled list can split.
    for (uint64_t f = 0; f < 8; ++f)
        for (uint64_t i = 0; i < 20000; ++i)
            c.grad[i] += 0.1 * double(f + 1) * (c.data.bin_indices[f * 20000 + i] > 31 ? 1 : -1);
    c.data.split_pessimism = 0.05;
    c.data.signal_gate = 1.0;
    for (bool adaptive : {false, true}) {
        GrowParams p = c.params(5);
        p.adaptive = adaptive;
        p.colsample_bylevel = 0.6;
        p.random_strength = 0.1;
        p.leaf_var_shrink = 0.5;
        DecisionTree one, many;
        {
            platform::PoolScope pool(1);
            one = build_tree_depthwise(p);
        }
        {
            platform::PoolScope pool(8);
            many = build_tree_depthwise(p);
        }
        EXPECT_GT(one.split_features.size(), 1u);
        EXPECT_TRUE(same_tree(one, many)) << "adaptive " << adaptive;
    }
}

// A long root's sums and row copy run beside its histogram's build: the
// tree is the one a single thread grows (also when the hessian sum makes
// the root a leaf, its histogram then dropped), and a bad row id anywhere in
// an all-rows or a shuffled list is still refused with the grower's error.
TEST(GrowDepthwise, LongRootSumsBesideItsHistogram) {
    constexpr uint64_t N = 140000;  // past the length where the sums run as tasks
    GrowCase c = regression_case(random_columns(N, 6, 32, 5), normal_values(N, 6));
    ensure_row_major_bins(c.data);
    for (uint64_t i = 0; i < N; ++i) c.grad[i] += c.data.bin_indices[2 * N + i] > 15 ? 1.0 : -1.0;
    std::vector<uint32_t> shuffled = c.rows;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (bool shuffle : {false, true}) {
        for (double mcw : {1.0, 2.0 * N}) {
            GrowParams p = c.params(4);
            if (shuffle) p.rows = shuffled;
            p.min_child_weight = mcw;
            DecisionTree one, many;
            {
                platform::PoolScope pool(1);
                one = build_tree_depthwise(p);
            }
            {
                platform::PoolScope pool(8);
                many = build_tree_depthwise(p);
            }
            EXPECT_EQ(one.split_features.size() > 1, mcw == 1.0) << shuffle;
            EXPECT_TRUE(same_tree(one, many)) << shuffle << " " << mcw;
        }
        for (uint64_t at : {uint64_t{0}, N / 2, N - 1}) {
            std::vector<uint32_t> rows = shuffle ? shuffled : c.rows;
            rows[at] = static_cast<uint32_t>(N);
            GrowParams p = c.params(4);
            p.rows = rows;
            for (size_t threads : {size_t{1}, size_t{8}}) {
                platform::PoolScope pool(threads);
                try {
                    build_tree_depthwise(p);
                    ADD_FAILURE() << "accepted a bad id at " << at << " shuffled " << shuffle;
                } catch (const std::logic_error& e) {
                    EXPECT_EQ(std::string(e.what()), "grower: row id outside the data") << at << " " << shuffle;
                }
            }
        }
    }
}

TEST(GrowDepthwise, LevelSampleDependsOnlyOnNodeDepthAndSeed) {
    const std::vector<uint64_t> all = {0, 2, 3, 5, 8, 9, 11};
    auto a = sample_level_features(all, 3, 42, 5, 2);
    EXPECT_EQ(a, sample_level_features(all, 3, 42, 5, 2));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(std::set<uint64_t>(a.begin(), a.end()).size(), 3u);
    for (uint64_t f : a) EXPECT_TRUE(std::count(all.begin(), all.end(), f));
    // Changing any of the three changes the sample for some value.
    int differ_node = 0, differ_depth = 0, differ_seed = 0;
    for (uint64_t v = 0; v < 8; ++v) {
        differ_node += sample_level_features(all, 3, 42, 5 + v + 1, 2) != a;
        differ_depth += sample_level_features(all, 3, 42, 5, 2 + v + 1) != a;
        differ_seed += sample_level_features(all, 3, 42 + v + 1, 5, 2) != a;
    }
    EXPECT_GT(differ_node, 0);
    EXPECT_GT(differ_depth, 0);
    EXPECT_GT(differ_seed, 0);
    EXPECT_EQ(sample_level_features(all, 99, 1, 0, 0).size(), all.size());

    // In a tree: with one feature per node and every feature informative,
    // the root splits on exactly its sampled feature, whatever the targets.
    BinnedData d = random_columns(3000, 6, 16, 3);
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        for (uint32_t target_seed : {7u, 8u}) {
            std::vector<double> y(3000);
            std::vector<double> w = normal_values(6, target_seed);
            for (uint64_t r = 0; r < 3000; ++r)
                for (uint64_t f = 0; f < 6; ++f) y[r] += (1.0 + std::abs(w[f])) * d.bin_indices[f * 3000 + r];
            GrowCase c = regression_case(d, y);
            GrowParams p = c.params(1);
            p.seed = seed;
            p.colsample_bylevel = 0.1;  // k = 1
            DecisionTree t = build_tree_depthwise(p);
            const std::vector<uint64_t> feats = {0, 1, 2, 3, 4, 5};
            EXPECT_EQ(t.split_features[0], sample_level_features(feats, 1, seed, 0, 0)[0]);
        }
    }
}

TEST(GrowDepthwise, RootFeatureIsTheRootsOnlyCandidate) {
    // Feature 0 is the strong one, but the root is forced onto feature 1.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> bin(0, 15);
    std::vector<uint16_t> x0, x1;
    std::vector<double> y;
    for (int i = 0; i < 2000; ++i) {
        x0.push_back(static_cast<uint16_t>(bin(rng)));
        x1.push_back(static_cast<uint16_t>(bin(rng)));
        y.push_back(10.0 * (x0.back() > 7) + 1.0 * (x1.back() > 7));
    }
    GrowCase c = regression_case(binned_from_columns({x0, x1}, 16), y);
    GrowParams p = c.params(2);
    p.root_feature = 1;
    DecisionTree t = build_tree_depthwise(p);
    EXPECT_EQ(t.split_features[0], 1u);
    EXPECT_EQ(t.split_features[1], 0u) << "below the root every candidate applies";
    // A forced feature outside the mask is ignored.
    c.mask[1] = 0;
    p = c.params(2);
    p.root_feature = 1;
    EXPECT_EQ(build_tree_depthwise(p).split_features[0], 0u);
}

TEST(GrowDepthwise, ServesItsSearchesAndAudits) {
    GrowCase c = one_feature_case(8, 10, [](uint16_t b) { return double(b); });
    JitCatPairConfig jit;
    jit.enabled = true;
    std::vector<uint32_t> honest = {1, 2};
    GrowParams p = c.params(3);
    p.jit_catpair = &jit;
    p.sparse_oblique = true;
    p.lookahead_alpha = 0.5;
    p.leaf_models = true;
    p.interval_splits = true;
    p.honest_rows = std::span<const uint32_t>(honest);
    EXPECT_GT(build_tree_depthwise(p).split_features.size(), 1u);
}

TEST(GrowDepthwise, SmallerChildPlusSubtractionEqualsBuildingBoth) {
    // Integer-valued gradients make every sum exact, so the subtracted
    // sibling must equal the built one bit for bit; real-valued ones agree
    // to rounding.
    BinnedData d = random_columns(5000, 5, 32, 21);
    std::vector<uint64_t> feats = {0, 1, 2, 3, 4};
    for (bool integral : {true, false}) {
        std::vector<double> g = normal_values(5000, 22), h(5000);
        for (uint64_t i = 0; i < 5000; ++i) {
            if (integral) g[i] = std::round(4.0 * g[i]);
            h[i] = integral ? double(1 + i % 3) : 0.5 + 0.1 * (i % 5);
        }
        std::vector<uint32_t> rows = all_rows(5000);
        HistogramPool pool;
        pool.layout = uniform_histogram_layout(feats.size(), 32);
        NodeHistogram parent = histogram_pool_acquire(pool);
        build_histograms(d, g, h, rows, feats, parent);
        // Split on feature 2 at bin 10: left rows first.
        std::vector<uint32_t> left, right;
        for (uint32_t r : rows) (d.bin_indices[2 * 5000 + r] <= 10 ? left : right).push_back(r);
        NodeHistogram small = histogram_pool_acquire(pool), large = histogram_pool_acquire(pool),
                      direct = histogram_pool_acquire(pool);
        build_histograms(d, g, h, left, feats, small);
        subtract_histogram(parent, small, large);
        build_histograms(d, g, h, right, feats, direct);
        for (size_t i = 0; i < direct.grad.size(); ++i) {
            if (integral) {
                EXPECT_EQ(large.grad[i], direct.grad[i]) << i;
                EXPECT_EQ(large.hess[i], direct.hess[i]) << i;
            } else {
                EXPECT_NEAR(large.grad[i], direct.grad[i], 1e-9) << i;
                EXPECT_NEAR(large.hess[i], direct.hess[i], 1e-9) << i;
            }
        }
    }
}

TEST(GrowDepthwise, ThermalNoiseReplacesRandomStrength) {
    GrowCase c = regression_case(random_columns(3000, 4, 32, 31), normal_values(3000, 32));
    GrowParams p = c.params(4);
    p.thermal = 0.5;
    p.random_strength = 0.0;
    DecisionTree a = build_tree_depthwise(p);
    p.random_strength = 5.0;
    EXPECT_TRUE(same_tree(a, build_tree_depthwise(p)));
    // Without thermal, random strength changes the tree.
    p.thermal = 0.0;
    DecisionTree plain = build_tree_depthwise(p);
    p.random_strength = 0.0;
    EXPECT_FALSE(same_tree(plain, build_tree_depthwise(p)));
}

// Extra-trees mode: every node asks the drawn-threshold search with seed
// + depth + node id; a tree is reproducible for its seed and another seed
// draws another tree; the scan-only settings change nothing.
TEST(GrowDepthwise, ExtraTreesMode) {
    BinnedData d = random_columns(600, 4, 32, 5);
    std::vector<double> y(600);
    for (uint64_t r = 0; r < 600; ++r) y[r] = d.bin_indices[r] * 0.1 + (d.bin_indices[600 + r] > 16 ? 1.0 : 0.0);
    GrowCase c = regression_case(std::move(d), y);
    GrowParams p = c.params(4);
    p.extra_trees = true;
    p.seed = 17;
    const DecisionTree t = build_tree_depthwise(p);
    ASSERT_GT(t.split_features.size(), 3u);
    double G = 0.0;
    for (double g : c.grad) G += g;
    std::vector<double> sg(32, 0.0), sh(32, 0.0);
    const std::vector<uint64_t> feats = {0, 1, 2, 3};
    const SplitCandidate root = best_split_extra_trees(c.data, c.grad, c.hess, c.rows, G, 600.0, 1.0, 0.0, 1.0,
                                                       feats, sg, sh, 17 + 0 + 0, {});
    EXPECT_EQ(t.split_features[0], root.feature);
    EXPECT_EQ(t.split_bins[0], root.bin);
    EXPECT_TRUE(same_tree(t, build_tree_depthwise(p)));
    GrowParams q = p;
    q.seed = 18;
    EXPECT_FALSE(same_tree(t, build_tree_depthwise(q)));
    JitCatPairConfig jit;
    jit.enabled = true;
    GrowParams r = p;
    r.sparse_oblique = true;
    r.jit_catpair = &jit;
    r.lookahead_alpha = 0.5;
    r.interval_splits = true;
    r.thermal = 2.0;
    EXPECT_TRUE(same_tree(t, build_tree_depthwise(r)));
}

namespace {

// Trees grown on 2 % missing values of every column, with the row-major
// copy against without it, over the settings that reach the copy's passes.
void expect_same_trees_on_missing_values(uint16_t n_bins) {
    constexpr uint64_t N = 60000;
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BinnedData nan_data = random_columns(N, 12, n_bins, 7);
    for (uint64_t f = 0; f < 12; ++f)
        for (uint64_t r = 0; r < N; ++r)
            if (u(rng) < 0.02) nan_data.bin_indices[f * N + r] = MISSING_BIN;
    std::vector<std::vector<uint16_t>> cols(12);
    for (uint64_t f = 0; f < 12; ++f)
        cols[f].assign(nan_data.bin_indices.begin() + f * N, nan_data.bin_indices.begin() + (f + 1) * N);
    GrowCase c = regression_case(binned_from_columns(cols, n_bins), normal_values(N, 3));
    // Signal on a few columns, missing rows pulled one way, and hessians
    // that are not all 1 (so every sum's order shows in its bits).
    for (uint64_t r = 0; r < N; ++r) {
        for (uint64_t f : {0u, 3u, 8u})
            c.grad[r] += c.data.bin_indices[f * N + r] == MISSING_BIN ? 2.0
                         : c.data.bin_indices[f * N + r] > n_bins / 2 ? 0.7
                                                                        : -0.7;
        c.hess[r] = 0.5 + u(rng);
    }
    GrowCase with_copy = c;
    ensure_row_major_bins(with_copy.data);
    // 256 bins and the missing mark need the escaped copy beside two bytes.
    const RowMajorBins& copy = with_copy.data.row_major_bins;
    ASSERT_TRUE(n_bins == 256 ? !copy.narrow() && copy.escaped() : copy.narrow());
    std::vector<uint32_t> repeated;  // a bootstrap-like sample, sorted
    std::uniform_int_distribution<uint32_t> pick(0, N - 1);
    for (uint64_t i = 0; i < N; ++i) repeated.push_back(pick(rng));
    std::sort(repeated.begin(), repeated.end());
    struct Setting {
        std::string name;
        double colsample = 1.0;
        bool repeated_rows = false;
        bool leafwise = false;
    };
    const std::vector<Setting> settings{{"levels"}, {"colsample", 0.6}, {"repeated rows", 1.0, true},
                                        {"leaf-wise", 1.0, false, true}, {"leaf-wise colsample", 0.5, false, true}};
    for (const Setting& s : settings) {
        auto grow = [&](const GrowCase& gc) {
            GrowParams p = gc.params(6);
            p.colsample_bylevel = s.colsample;
            p.seed = 5;
            if (s.repeated_rows) p.rows = repeated;
            return s.leafwise ? build_tree_leafwise(p, 40, false) : build_tree_depthwise(p);
        };
        const DecisionTree want = grow(c);
        EXPECT_GT(want.split_features.size(), 10u) << s.name;
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope pool(threads);
            EXPECT_TRUE(same_tree(grow(with_copy), want))
                << s.name << ", " << threads << " threads, " << n_bins << " bins";
        }
    }
}

// The extra-trees tree grown node by node: every split node's rule is the
// drawn search alone on that node's rows, in the order its ancestors' swap
// sweeps left them, seeded with seed + depth + id over all features.
void expect_node_by_node_draws(const DecisionTree& t, const GrowCase& c, const GrowParams& p) {
    std::vector<uint32_t> rows(c.rows.size());
    const CopiedRows root = copy_rows_with_sums(c.grad, c.hess, c.rows, c.data.n_rows, rows);
    struct Item {
        uint32_t node;
        std::size_t lo, hi;
        uint64_t depth;
        double G, H;
    };
    std::vector<Item> stack{{0, 0, rows.size(), 0, root.grad_sum, root.hess_sum}};
    const std::vector<uint64_t> features = masked_features(c.data, p.feature_mask);
    std::vector<double> sg(largest_slot_count(c.data)), sh(sg.size());
    uint64_t checked = 0;
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        if (t.split_features[it.node] == LEAF_FEATURE) continue;
        const std::span<uint32_t> span(rows.data() + it.lo, it.hi - it.lo);
        const SplitCandidate s = best_split_extra_trees(
            c.data, c.grad, c.hess, span, it.G, it.H, p.lambda, p.gamma, floored_min_child_weight(p.min_child_weight),
            features, sg, sh, p.seed + it.depth + it.node, p.monotone_constraints);
        ASSERT_EQ(t.split_features[it.node], s.feature) << "node " << it.node;
        ASSERT_EQ(t.split_bins[it.node], s.bin) << "node " << it.node;
        ASSERT_EQ(t.missing_goes_left[it.node], s.missing_goes_left) << "node " << it.node;
        ASSERT_EQ(t.is_cat_split[it.node], s.is_cat_split) << "node " << it.node;
        const std::size_t mid = it.lo + partition_rows(span, s, c.data);
        const auto [GL, HL] = node_sums(c.grad, c.hess, std::span<const uint32_t>(rows).subspan(it.lo, mid - it.lo));
        stack.push_back(Item{t.right_children[it.node], mid, it.hi, it.depth + 1, it.G - GL, it.H - HL});
        stack.push_back(Item{t.left_children[it.node], it.lo, mid, it.depth + 1, GL, HL});
        ++checked;
    }
    EXPECT_GT(checked, 20u);
}

}  // namespace

// Columns with missing values: on the one-byte row-major copy (or the
// escaped one) the histograms take passes of their own, which add every
// slot's rows in the order the per-feature path adds them. Each setting that reaches those
// passes (the level batches, a node built alone, a feature subset, a
// sample with repeated rows, the leaf-wise grower, one thread or eight)
// grows the tree it grows without the copy.
TEST(GrowDepthwise, MissingValuesGrowTheSameTreeWithOrWithoutTheRowMajorCopy) {
    // 255 bins and the missing mark fill the one-byte copy; 40 bins leave
    // it room; 256 bins (the default) take the escaped copy.
    for (uint16_t n_bins : {uint16_t{255}, uint16_t{40}, uint16_t{256}}) expect_same_trees_on_missing_values(n_bins);
}

// Extra-trees mode searches the two children of a split together from the
// gradient pairs gathered after the partition: the tree is the node-by-node
// one, and the same on every bin layout and thread count, with missing
// entries, a categorical column, per-node feature samples and monotone
// constraints.
TEST(GrowDepthwise, ExtraTreesTreeIndependentOfLayoutAndThreads) {
    const uint64_t n = 30000;
    const std::vector<ColumnSpec> cols{{64, false, 0.0}, {12, true, 0.1}, {40, false, 0.2},
                                       {255, false, 0.0}, {9, false, 0.0}, {128, false, 0.05}};
    struct Setting {
        const char* name;
        double bylevel;
        std::vector<int8_t> monotone;
        double mcw;
    };
    const std::vector<Setting> settings = {
        {"plain", 1.0, {}, 1.0}, {"bylevel", 0.5, {}, 1.0}, {"monotone", 1.0, {1, 0, -1}, 20.0}};
    for (const Setting& st : settings) {
        std::optional<DecisionTree> reference;
        for (int layout = 0; layout < 3; ++layout) {
            GrowCase c;
            c.data = make_binned(n, cols, 4, layout > 0, layout == 1);
            std::mt19937_64 rng(6);
            std::normal_distribution<double> noise(0.0, 1.0);
            std::uniform_real_distribution<double> u(0.05, 1.0);
            for (uint64_t r = 0; r < n; ++r) {
                const uint16_t b0 = c.data.bin_indices[r], b2 = c.data.bin_indices[2 * n + r];
                c.grad.push_back((b0 > 30 ? 1.5 : -1.0) + (b2 != MISSING_BIN && b2 % 3 == 0 ? 0.7 : 0.0) +
                                 noise(rng));
                c.hess.push_back(u(rng));
            }
            c.rows = all_rows(n);
            c.mask.assign(cols.size(), 1);
            GrowParams p = c.params(6);
            p.extra_trees = true;
            p.seed = 23;
            p.colsample_bylevel = st.bylevel;
            p.monotone_constraints = st.monotone;
            p.min_child_weight = st.mcw;
            for (std::size_t threads : {1, 8}) {
                platform::PoolScope pool(threads);
                const DecisionTree t = build_tree_depthwise(p);
                if (!reference) {
                    reference = t;
                    EXPECT_GT(t.split_features.size(), 40u) << st.name;
                    if (st.bylevel == 1.0) expect_node_by_node_draws(t, c, p);
                }
                EXPECT_TRUE(same_tree(*reference, t)) << st.name << " layout " << layout << " threads " << threads;
            }
        }
    }
}
