#include "tree/score_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "data/bin_rule.hpp"
#include "platform/parallel.hpp"
#include "tree/grown_leaves.hpp"
#include "tree/leaf_row_bitmaps.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"
#include "tree/tree_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;
namespace kp = korvane::platform;

namespace {

std::vector<double> start_scores(uint64_t n) {
    std::vector<double> s(n);
    for (uint64_t i = 0; i < n; ++i) s[i] = 0.1 * double(i % 17) - 0.3;
    return s;
}

// Reference: scores[i] + scale * f(i), row by row.
template <class F>
std::vector<double> reference_update(std::vector<double> s, double scale, F f) {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = s[i] + scale * f(i);
    return s;
}

// A depth-6 tree with an oblique and a cat-pair node below the root.
DecisionTree mixed_depth_tree() {
    DecisionTree t = numeric_tree(6, 4, 100, 11);
    t.is_oblique_split[1] = true;
    t.oblique_features[2] = 2;
    t.oblique_features[3] = 3;
    t.oblique_weights[2] = 0.5f;
    t.oblique_weights[3] = 1.0f;
    t.oblique_thresholds[1] = 70.0f;
    t.cat_pair_feat2[2] = 3;
    t.cat_pair_k_buckets[2] = 4;
    t.cat_pair_bucket_map_a[2] = cycling_buckets(100, 4);
    t.cat_pair_bucket_map_b[2] = cycling_buckets(100, 4);
    t.cat_pair_cell_mask[2] = 0xB3C5;
    return t;
}

}  // namespace

TEST(ScoreUpdate, SerialAndParallelAgreeAtTheThreshold) {
    DecisionTree plain = numeric_tree(8, 4, 100, 5);
    DecisionTree mixed = mixed_depth_tree();
    DecisionTree with_terms = numeric_tree(5, 4, 100, 6);
    with_terms.ramp_k = 1;
    with_terms.ramp_features.assign(with_terms.values.size(), 1);
    with_terms.ramp_slopes.assign(with_terms.values.size(), 0.01);
    for (uint64_t n : {4095u, 4096u, 20000u}) {
        BinnedData d = random_binned(n, 4, 100, 0.1, uint32_t(n));
        for (const DecisionTree* t : {&plain, &mixed, &with_terms}) {
            auto want = reference_update(start_scores(n), 0.3,
                                         [&](std::size_t i) { return tree_value_binned(*t, d, i); });
            for (std::size_t threads : {1u, 3u, 8u}) {
                SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(threads) + " threads");
                kp::PoolScope pool(threads);
                auto got = start_scores(n);
                add_tree_predictions_binned(*t, d, got, 0.3);
                ASSERT_EQ(got, want);
                auto got_matrix = start_scores(n);
                add_tree_predictions_bin_matrix(*t, d.bin_indices, d.n_rows, got_matrix, {}, 0.3);
                ASSERT_EQ(got_matrix, want);
            }
        }
    }
}

TEST(ScoreUpdate, BlockedWalkOfPlainTreesMatchesTheWalk) {
    // Numeric and categorical nodes, row counts off the block size, leaf
    // values of -0.0 and scores of -0.0: bit-identical to the row-by-row
    // evaluators.
    DecisionTree t = numeric_tree(7, 4, 100, 31);
    for (std::size_t n = 0; n < t.values.size(); n += 3) {
        if (t.split_features[n] == LEAF_FEATURE) continue;
        t.is_cat_split[n] = true;
        t.cat_left_masks[n] = {0x9E3779B97F4A7C15ull * (n + 1)};  // bins >= 64 go right
    }
    for (std::size_t n = 0; n < t.values.size(); n += 2) t.values[n] = -0.0;
    ASSERT_TRUE(tree_is_plain(t));
    for (uint64_t n : {37u, 4096u + 7u}) {
        SCOPED_TRACE(n);
        BinnedData d = random_binned(n, 4, 100, 0.2, 41);
        std::vector<double> start(n, -0.0);
        auto want_binned = reference_update(start, 1.0, [&](std::size_t i) {
            return t.values[find_leaf_binned(t, d, i)];
        });
        auto want_matrix = reference_update(start, 1.0, [&](std::size_t i) {
            return tree_value_bin_matrix(t, d.bin_indices, n, i, {});
        });
        kp::PoolScope pool(4);
        auto got = start;
        add_tree_predictions_binned(t, d, got, 1.0);
        auto got_matrix = start;
        add_tree_predictions_bin_matrix(t, d.bin_indices, n, got_matrix, {}, 1.0);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i], want_binned[i]) << i;
            ASSERT_EQ(std::signbit(got[i]), std::signbit(want_binned[i])) << i;
            ASSERT_EQ(got_matrix[i], want_matrix[i]) << i;
            ASSERT_EQ(std::signbit(got_matrix[i]), std::signbit(want_matrix[i])) << i;
        }
    }
}

TEST(ScoreUpdate, LeafIdsOfEveryRowMatchTheWalk) {
    // A plain tree (blocked walk) and one with an oblique node (row walk),
    // row counts below and above the serial threshold and off the block size.
    DecisionTree plain = numeric_tree(7, 4, 100, 33);
    DecisionTree oblique = numeric_tree(5, 4, 100, 34);
    oblique.is_oblique_split[0] = true;
    oblique.oblique_features[0] = 1;
    oblique.oblique_features[1] = 2;
    oblique.oblique_weights[0] = 0.5f;
    oblique.oblique_weights[1] = -1.0f;
    oblique.oblique_thresholds[0] = 3.0f;
    ASSERT_FALSE(tree_is_plain(oblique));
    for (const DecisionTree* t : {&plain, &oblique}) {
        for (uint64_t n : {37u, 3u * 4096u + 5u}) {
            BinnedData d = random_binned(n, 4, 100, 0.2, 43);
            std::vector<uint32_t> leaf_of(n);
            kp::PoolScope pool(4);
            korvane::find_leaves_binned(*t, d, leaf_of);
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(leaf_of[i], find_leaf_binned(*t, d, i)) << n << " " << i;
        }
    }
}

TEST(ScoreUpdate, TreeNumberedOutOfCreationOrderStillWalks) {
    // Node 2's left child is node 1: not the order growers create, but a
    // valid tree that the blocked walk must not mis-measure.
    DecisionTree t = into_decision_tree([] {
        NodeArrays a = node_arrays_with_capacity(5);
        for (int i = 0; i < 5; ++i) push_leaf_node(a);
        return a;
    }());
    t.split_features[0] = 0;
    t.split_bins[0] = 30;
    t.left_children[0] = 3;
    t.right_children[0] = 2;
    t.split_features[2] = 1;
    t.split_bins[2] = 60;
    t.left_children[2] = 1;
    t.right_children[2] = 4;
    t.values = {0.0, 1.0, 0.0, 3.0, 4.0};
    BinnedData d = random_binned(5000, 2, 100, 0.1, 8);
    auto want = reference_update(start_scores(d.n_rows), 1.0, [&](std::size_t i) {
        uint16_t b0 = d.bin_indices[i], b1 = d.bin_indices[i + d.n_rows];
        if (b0 == MISSING_BIN || b0 <= 30) return 3.0;
        return (b1 == MISSING_BIN || b1 <= 60) ? 1.0 : 4.0;
    });
    auto got = start_scores(d.n_rows);
    add_tree_predictions_binned(t, d, got, 1.0);
    EXPECT_EQ(got, want);
}

TEST(ScoreUpdate, FastPathIgnoresPairTermsButLookupsForceTheFullPath) {
    BinnedData d = random_binned(50, 3, 100, 0.0, 2);
    DecisionTree t = numeric_tree(2, 3, 100, 3);
    // Pair terms on every leaf: the fast path (no ramp slopes, no lookup)
    // adds values[leaf] only.
    t.leaf_pair_slopes.assign(t.values.size(), 0.5);
    t.leaf_pair_features.assign(2 * t.values.size(), 0);
    auto got = start_scores(d.n_rows);
    add_tree_predictions_binned(t, d, got, 1.0);
    EXPECT_EQ(got, reference_update(start_scores(d.n_rows), 1.0, [&](std::size_t i) {
                  return t.values[find_leaf_binned(t, d, i)];
              }));
    // One lookup leaf sends every row down the full path, so rows in the
    // other leaves now get their pair terms too.
    uint64_t leaf0 = find_leaf_binned(t, d, 0);
    CatLookup lk;
    lk.is_numeric = true;
    lk.n_coarse_bins = 1;
    lk.bin_values = {-4.0};
    t.cat_lookups[leaf0] = lk;
    got = start_scores(d.n_rows);
    add_tree_predictions_binned(t, d, got, 1.0);
    auto want = reference_update(start_scores(d.n_rows), 1.0, [&](std::size_t i) {
        uint64_t leaf = find_leaf_binned(t, d, i);
        if (leaf == leaf0) return -4.0;
        double b = d.bin_indices[i];
        return t.values[leaf] + (0.5 * b) * b;
    });
    EXPECT_EQ(got, want);
}

TEST(ScoreUpdate, TreeOutputsLeafValueExactlyWhenEveryRowGetsIt) {
    BinnedData d = random_binned(60, 3, 100, 0.0, 4);
    const DecisionTree plain = numeric_tree(2, 3, 100, 5);
    const std::size_t n_nodes = plain.values.size();
    struct Case {
        const char* name;
        std::function<void(DecisionTree&)> add;
        bool leaf_value;
    };
    const std::vector<Case> cases = {
        {"plain", [](DecisionTree&) {}, true},
        {"lookup",
         [&](DecisionTree& t) {
             CatLookup lk;
             lk.is_numeric = true;
             lk.n_coarse_bins = 1;
             lk.bin_values = {-4.0};
             t.cat_lookups[find_leaf_binned(t, d, 0)] = lk;
         },
         false},
        {"ramp",
         [&](DecisionTree& t) {
             t.ramp_k = 1;
             t.ramp_features.assign(n_nodes, 1);
             t.ramp_slopes.assign(n_nodes, 0.01);
         },
         false},
        {"leaf pair",
         [&](DecisionTree& t) {
             t.leaf_pair_features.assign(2 * n_nodes, 0);
             t.leaf_pair_slopes.assign(n_nodes, 0.5);
         },
         false},
        {"quadratic",
         [&](DecisionTree& t) {
             t.quad_n_interactions = 1;
             t.quad_pairs = {{0, 2}};
             t.quad_slopes.assign(n_nodes, 0.25);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionTree t = plain;
        c.add(t);
        bool every_row = true;
        for (uint64_t i = 0; i < d.n_rows; ++i)
            every_row = every_row && tree_value_binned(t, d, i) == t.values[find_leaf_binned(t, d, i)];
        EXPECT_EQ(every_row, c.leaf_value);
        EXPECT_EQ(tree_outputs_leaf_value(t), c.leaf_value);
    }
}

TEST(ScoreUpdate, CachedUsesTheCacheAndFallsBack) {
    for (uint64_t n : {8191u, 8192u}) {
        SCOPED_TRACE(n);
        BinnedData d = random_binned(n, 4, 100, 0.1, 9);
        DecisionTree t = numeric_tree(4, 4, 100, 10);
        // Leaf 3 of the cache for even rows whatever the walk says (the
        // cache is trusted), no entry for odd rows.
        uint64_t some_leaf = find_leaf_binned(t, d, 0);
        std::vector<uint32_t> cache(n);
        for (uint64_t i = 0; i < n; ++i) cache[i] = i % 2 ? 0xFFFFFFFFu : uint32_t(some_leaf);
        auto walked = reference_update(start_scores(n), 0.5, [&](std::size_t i) {
            return t.values[find_leaf_binned(t, d, i)];
        });
        auto cached = reference_update(start_scores(n), 0.5, [&](std::size_t i) {
            return i % 2 ? t.values[find_leaf_binned(t, d, i)] : t.values[some_leaf];
        });
        ASSERT_NE(walked, cached);
        for (std::size_t threads : {1u, 8u}) {
            kp::PoolScope pool(threads);
            auto got = start_scores(n);
            add_tree_predictions_cached(t, d, cache, got, 0.5);
            EXPECT_EQ(got, cached);
            // A cache of another length is ignored.
            std::vector<uint32_t> short_cache(cache.begin(), cache.end() - 1);
            got = start_scores(n);
            add_tree_predictions_cached(t, d, short_cache, got, 0.5);
            EXPECT_EQ(got, walked);
        }
        // A tree outside the fast path ignores the cache as well.
        DecisionTree ramp = t;
        ramp.ramp_slopes.assign(t.values.size(), 0.0);
        ramp.ramp_features.assign(t.values.size(), NO_FEATURE);
        auto got = start_scores(n);
        add_tree_predictions_cached(ramp, d, cache, got, 0.5);
        EXPECT_EQ(got, walked);
    }
}

TEST(ScoreUpdate, ScoredMatrixRoutesOnTheScoreBeforeTheUpdate) {
    // Root splits on the score at 0.0; its left child is a numeric split.
    NodeArrays a = node_arrays_with_capacity(5);
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(1, 0, true), 0.0);
    apply_split_candidate(a, 1, numeric_candidate(0, 49, true), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    t.split_features[0] = SCORE_SPLIT_FEATURE;
    t.oblique_thresholds[0] = 0.0f;
    t.values = {0.0, 0.0, 5.0, 1.0, 2.0};
    const uint64_t n = 6000;
    BinnedData d = random_binned(n, 2, 100, 0.05, 12);
    std::vector<double> start(n);
    for (uint64_t i = 0; i < n; ++i) start[i] = i % 3 == 0 ? NAN : (i % 3 == 1 ? -1.0 : 0.0);
    std::vector<double> want(start);
    for (uint64_t i = 0; i < n; ++i) {
        double v;
        if (!(start[i] <= 0.0) && !std::isnan(start[i]))
            v = 5.0;
        else {  // NaN follows missing-left, 0.0 equals the threshold: left
            uint16_t b = d.bin_indices[i];
            v = (b == MISSING_BIN || b <= 49) ? 1.0 : 2.0;
        }
        want[i] = want[i] + 2.0 * v;
    }
    for (std::size_t threads : {1u, 8u}) {
        kp::PoolScope pool(threads);
        auto got = start;
        add_tree_predictions_bin_matrix_scored(t, d.bin_indices, n, got, {}, 2.0);
        for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])));
    }
}

namespace {

// Rows 0..2 reach leaf 1 (bin 0), rows 3..4 leaf 2 (bin 1).
struct LooFixture {
    BinnedData d;
    DecisionTree t;
    std::vector<double> grad{-1.0, -2.0, -4.0, 3.0, 5.0};
    std::vector<double> hess{1.0, 2.0, 1.0, 1.0, 1.0};
    LooFixture() {
        d = random_binned(5, 1, 1, 0.0, 1);
        set_bin(d, 3, 0, 1);
        set_bin(d, 4, 0, 1);
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        apply_split_candidate(a, 0, numeric_candidate(0, 0, true), 0.0);
        t = into_decision_tree(std::move(a));
        t.values = {0.0, 0.7, -0.9};
    }
    std::vector<double> run(std::vector<uint32_t> rows, double lambda, const LooScale& c) {
        std::vector<double> s(5, 1.0);
        add_tree_predictions_loo(t, d, s, grad, hess, 0.5, lambda, c, rows);
        return s;
    }
};

}  // namespace

TEST(ScoreUpdateLoo, LeaveOneOutRules) {
    LooFixture f;
    // Subset {0, 1, 3}: leaf 1 holds rows 0 and 1, leaf 2 only row 3.
    auto s = f.run({0, 1, 3}, 1.0, 0.0);
    EXPECT_EQ(s[0], 1.0 + 0.5 * (-(-3.0 - -1.0) / (1.0 + (3.0 - 1.0))));  // = 2/3 left of row 0
    EXPECT_EQ(s[1], 1.0 + 0.5 * (-(-3.0 - -2.0) / (1.0 + (3.0 - 2.0))));
    EXPECT_EQ(s[2], 1.0 + 0.5 * 0.7);   // outside the subset
    EXPECT_EQ(s[3], 1.0 + 0.5 * -0.9);  // the leaf's only subset row
    EXPECT_EQ(s[4], 1.0 + 0.5 * -0.9);  // outside the subset
    // Count shrink c = 2: (k - 1) / (c + (k - 1)) = 1/3 with k = 2.
    auto sc = f.run({0, 1, 3}, 1.0, 2.0);
    EXPECT_EQ(sc[0], 1.0 + 0.5 * ((1.0 / 3.0) * (-(-3.0 - -1.0) / 3.0)));
    EXPECT_EQ(sc[2], 1.0 + 0.5 * 0.7);
    // Anchored on a tree halved after its fit: leaf 1's full Newton value is
    // 3 / 4, so row 0 takes 0.7 + 0.5 x (2/3 - 3/4); rows off the subset and
    // the one-row leaf keep the values as they stand.
    auto sa = f.run({0, 1, 3}, 1.0, LooScale(0.0, 0.5));
    EXPECT_DOUBLE_EQ(sa[0], 1.0 + 0.5 * (0.7 + 0.5 * (2.0 / 3.0 - 0.75)));
    EXPECT_DOUBLE_EQ(sa[1], 1.0 + 0.5 * (0.7 + 0.5 * (1.0 / 2.0 - 0.75)));
    EXPECT_EQ(sa[2], 1.0 + 0.5 * 0.7);
    EXPECT_EQ(sa[3], 1.0 + 0.5 * -0.9);
    // lambda 0 and a denominator H - h_i of 0 use the leaf value.
    f.hess = {1.0, 0.0, 1.0, 1.0, 1.0};
    auto sz = f.run({0, 1}, 0.0, 0.0);
    EXPECT_EQ(sz[0], 1.0 + 0.5 * 0.7);                           // D = 0
    EXPECT_EQ(sz[1], 1.0 + 0.5 * (-(-3.0 - -2.0) / (0.0 + 1.0)));  // D = 1
    // D of exactly 1e-10 is still too small.
    f.hess = {1e-10, 0.0, 1.0, 1.0, 1.0};
    EXPECT_EQ(f.run({0, 1}, 0.0, 0.0)[1], 1.0 + 0.5 * 0.7);
}

TEST(ScoreUpdateLoo, SlopedLeavesKeepTheirOutputAndLookupsAddTheirExtra) {
    LooFixture f;
    // A ramp on leaf 2 (its rows have bin 1): the leaf's value is the ramp's
    // intercept, so the sloped leaf keeps value + terms, the tree's output.
    f.t.ramp_features = {NO_FEATURE, NO_FEATURE, 0};
    f.t.ramp_slopes = {0.0, 0.0, 0.25};
    auto s = f.run({3, 4}, 1.0, 0.0);
    for (uint32_t r : {3u, 4u}) EXPECT_EQ(s[r], 1.0 + 0.5 * tree_value_binned(f.t, f.d, r));
    EXPECT_EQ(s[3], 1.0 + 0.5 * (-0.9 + 0.25));
    EXPECT_EQ(s[0], 1.0 + 0.5 * (0.7 + 0.0));
    // A leaf-pair term makes a leaf sloped too (with the two-term ramp
    // columns the expert fit always writes beside it).
    LooFixture p;
    p.t.ramp_k = 2;
    p.t.ramp_features.assign(6, NO_FEATURE);
    p.t.ramp_slopes.assign(6, 0.0);
    p.t.leaf_pair_features = {NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE, 0, 0};
    p.t.leaf_pair_slopes = {0.0, 0.0, 0.5};
    s = p.run({3, 4}, 1.0, 0.0);
    EXPECT_EQ(s[3], 1.0 + 0.5 * tree_value_binned(p.t, p.d, 3));
    EXPECT_EQ(s[3], 1.0 + 0.5 * (-0.9 + 0.5));
    // A lookup leaf: the leave-one-out value plus (lookup - value).
    LooFixture l;
    CatLookup lk;
    lk.is_numeric = true;
    lk.n_coarse_bins = 1;
    lk.bin_values = {3.5};
    l.t.cat_lookups[2] = lk;
    s = l.run({3, 4}, 1.0, 0.0);
    EXPECT_EQ(s[4], 1.0 + 0.5 * (-(8.0 - 5.0) / (1.0 + 1.0) + (3.5 - -0.9)));
}

namespace {

// Plain leave-one-out update: per-leaf sums over the subset in its order,
// then each row's value, one row at a time.
std::vector<double> reference_loo(const DecisionTree& t, const BinnedData& d,
                                  std::vector<double> scores, const std::vector<double>& grad,
                                  const std::vector<double>& hess, double scale, double lambda,
                                  LooScale q, const std::vector<uint32_t>& rows) {
    const double c = q.count_shrink;
    std::vector<double> G(t.values.size(), 0.0), H(t.values.size(), 0.0);
    std::vector<uint32_t> count(t.values.size(), 0);
    std::vector<bool> in(scores.size(), false);
    for (uint32_t r : rows) {
        uint64_t leaf = find_leaf_binned(t, d, r);
        G[leaf] += grad[r];
        H[leaf] += hess[r];
        count[leaf] += 1;
        in[r] = true;
    }
    for (std::size_t i = 0; i < scores.size(); ++i) {
        uint64_t leaf = find_leaf_binned(t, d, i);
        double v = t.values[leaf];
        double den = lambda + (H[leaf] - hess[i]);
        if (in[i] && count[leaf] >= 2 && den > 1e-10) {
            v = -(G[leaf] - grad[i]) / den;
            const double k = double(count[leaf]);
            const double shrink = c > 0.0 ? (k - 1.0) / (c + (k - 1.0)) : 1.0;
            if (q.anchored) {
                // The leaf's value as added, plus the scaled leave-one-out deviation.
                const double d = lambda + H[leaf];
                const double full = d > 1e-10 ? -G[leaf] / d * (c > 0.0 ? k / (c + k) : 1.0) : 0.0;
                v = (shrink * q.tree_scale) * v + (t.values[leaf] - q.tree_scale * full);
            } else if (c > 0.0) {
                v = shrink * v;
            }
        }
        scores[i] = scores[i] + scale * (v + 0.0);
    }
    return scores;
}

// Plain, count-shrunk, and anchored on a tree scaled after its fit (with
// and without the count shrink).
std::vector<LooScale> loo_scales() { return {LooScale(0.0), LooScale(2.0), LooScale(0.0, 0.5), LooScale(2.0, 0.25)}; }

std::string loo_scale_name(const LooScale& c) {
    return "c " + std::to_string(c.count_shrink) + (c.anchored ? ", anchored x " + std::to_string(c.tree_scale) : "");
}

}  // namespace

TEST(ScoreUpdateLoo, ParallelWalkMatchesTheSerialUpdate) {
    DecisionTree t = numeric_tree(6, 4, 100, 17);
    for (uint64_t n : {4095u, 4096u, 30000u}) {
        BinnedData d = random_binned(n, 4, 100, 0.1, uint32_t(n) + 3);
        std::vector<double> grad(n), hess(n);
        std::vector<uint32_t> rows;
        for (uint64_t i = 0; i < n; ++i) {
            grad[i] = std::sin(double(i)) * 3.0;
            hess[i] = 0.25 + std::fabs(std::cos(double(i)));
            if (i % 3 != 1) rows.push_back(uint32_t((i * 7919) % n));  // repeats, any order
        }
        auto want = reference_loo(t, d, start_scores(n), grad, hess, 0.3, 1.0, 2.0, rows);
        for (std::size_t threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(threads) + " threads");
            kp::PoolScope pool(threads);
            auto got = start_scores(n);
            add_tree_predictions_loo(t, d, got, grad, hess, 0.3, 1.0, 2.0, rows);
            ASSERT_EQ(got, want);
            // Leaves the caller already walked skip the walk; a list of the
            // wrong length is not taken for them.
            std::vector<uint32_t> known(n);
            find_leaves_binned(t, d, known);
            got = start_scores(n);
            add_tree_predictions_loo(t, d, got, grad, hess, 0.3, 1.0, 2.0, rows, known);
            ASSERT_EQ(got, want);
            std::vector<uint32_t> short_list(known.begin(), known.end() - 1);
            std::fill(short_list.begin(), short_list.end(), 0u);
            got = start_scores(n);
            add_tree_predictions_loo(t, d, got, grad, hess, 0.3, 1.0, 2.0, rows, short_list);
            ASSERT_EQ(got, want);
        }
    }
}

// Leaves given per row (the grower's, NOT_PLACED for rows it did not see)
// give the walk's update bit for bit; a map of another length is ignored.
TEST(ScoreUpdateLoo, GivenLeavesMatchTheWalk) {
    DecisionTree t = numeric_tree(6, 4, 100, 23);
    const uint64_t n = 30000;
    BinnedData d = random_binned(n, 4, 100, 0.1, 5);
    std::vector<double> grad(n), hess(n);
    std::vector<uint32_t> rows, full(n), partial(n);
    for (uint64_t i = 0; i < n; ++i) {
        grad[i] = std::sin(double(i)) * 3.0;
        hess[i] = 0.25 + std::fabs(std::cos(double(i)));
        if (i % 5 != 2) rows.push_back(uint32_t((i * 7919) % n));
        full[i] = uint32_t(find_leaf_binned(t, d, i));
        partial[i] = i % 3 == 0 ? NOT_PLACED : full[i];
    }
    const auto want = reference_loo(t, d, start_scores(n), grad, hess, 0.3, 1.0, 2.0, rows);
    std::vector<uint32_t> wrong_length(full.begin(), full.end() - 1);
    for (uint32_t& leaf : wrong_length) leaf = 0;  // would be wrong if read
    for (std::size_t threads : {1u, 8u}) {
        kp::PoolScope pool(threads);
        for (const std::vector<uint32_t>* map : {&full, &partial, &wrong_length}) {
            auto got = start_scores(n);
            add_tree_predictions_loo(t, d, got, grad, hess, 0.3, 1.0, 2.0, rows, *map);
            ASSERT_EQ(got, want) << threads << " threads";
        }
    }
}

// The list of every row in order, summed without reading it, gives the
// listed update bit for bit: from one row (most leaves empty) and a few
// dozen (leaves of one row) to either side of the parallel cut (where the
// sums and the update share one region) and past a few update chunks, with
// no shrinkage and with the count shrinkage, walking or given the leaves
// (some unplaced: from the first row, or only the last, so the region
// learns it at the end of the sums), for a depth-6 tree and a single leaf.
TEST(ScoreUpdateLoo, EveryRowInOrderMatchesItsList) {
    for (uint32_t depth : {6u, 0u})
    for (uint64_t n : {1u, 40u, 4095u, 4096u, 5121u, 30000u}) {
        if (depth == 0 && n < 4095) continue;
        DecisionTree t = numeric_tree(depth, 4, 100, 31);
        BinnedData d = random_binned(n, 4, 100, 0.1, uint32_t(n) + 7);
        std::vector<double> grad(n), hess(n);
        std::vector<uint32_t> rows(n), full(n), partial(n);
        std::vector<uint32_t> rows_per_leaf(t.values.size(), 0);
        for (uint64_t i = 0; i < n; ++i) {
            grad[i] = std::sin(double(i) + 0.5) * 3.0;
            hess[i] = 0.25 + std::fabs(std::cos(double(i)));
            rows[i] = uint32_t(i);
            full[i] = uint32_t(find_leaf_binned(t, d, i));
            partial[i] = i % 3 == 0 ? NOT_PLACED : full[i];
            rows_per_leaf[full[i]] += 1;
        }
        std::vector<uint32_t> last_unplaced = full;
        last_unplaced[n - 1] = NOT_PLACED;
        if (n == 40) {
            // The fixture keeps its point: empty leaves, one-row leaves and larger ones.
            EXPECT_NE(std::count(rows_per_leaf.begin(), rows_per_leaf.end(), 1u), 0);
            EXPECT_NE(std::count_if(rows_per_leaf.begin(), rows_per_leaf.end(), [](uint32_t k) { return k >= 2; }), 0);
        }
        std::vector<uint32_t> none;  // no leaves given: walk
        for (const LooScale& c : loo_scales()) {
            const auto want = reference_loo(t, d, start_scores(n), grad, hess, 0.3, 1.0, c, rows);
            for (std::size_t threads : {1u, 8u}) {
                kp::PoolScope pool(threads);
                for (const std::vector<uint32_t>* map : {&none, &full, &partial, &last_unplaced}) {
                    SCOPED_TRACE(std::to_string(n) + " rows, depth " + std::to_string(depth) + ", " +
                                 loo_scale_name(c) + ", " +
                                 std::to_string(threads) + " threads, map of " + std::to_string(map->size()));
                    auto got = start_scores(n);
                    add_tree_predictions_loo_all_rows(t, d, got, grad, hess, 0.3, 1.0, c, *map);
                    auto listed = start_scores(n);
                    add_tree_predictions_loo(t, d, listed, grad, hess, 0.3, 1.0, c, rows, *map);
                    for (uint64_t i = 0; i < n; ++i) {
                        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << "row " << i;
                        ASSERT_EQ(std::bit_cast<uint64_t>(listed[i]), std::bit_cast<uint64_t>(want[i])) << "row " << i;
                    }
                }
            }
        }
    }
}

namespace {

// The leaves of `leaf_of` as a grower hands them over: one range each of a
// row buffer (leaf ids in a shuffled order, each leaf's rows shuffled),
// empty leaves included.
struct LeafRanges {
    std::vector<uint32_t> rows;
    std::vector<LeafRowRange> leaves;
};

LeafRanges ranges_of(const DecisionTree& t, const std::vector<uint32_t>& leaf_of, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint32_t>> by_leaf(t.values.size());
    for (uint32_t r = 0; r < leaf_of.size(); ++r) by_leaf[leaf_of[r]].push_back(r);
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < t.values.size(); ++id)
        if (t.split_features[id] == LEAF_FEATURE) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), rng);
    LeafRanges out;
    for (uint32_t id : ids) {
        std::shuffle(by_leaf[id].begin(), by_leaf[id].end(), rng);
        const uint64_t start = out.rows.size();
        out.rows.insert(out.rows.end(), by_leaf[id].begin(), by_leaf[id].end());
        out.leaves.push_back(LeafRowRange{start, out.rows.size(), id});
    }
    return out;
}

}  // namespace

// The update from the grower's leaf ranges gives the update over every row
// bit for bit: either side of the smallest size it takes, over several slot
// blocks and a partial last one, with a depth-6 tree (64 leaves, some
// empty) and a single leaf, with and without shrinkage, on 2 and 8
// threads. The calls follow one another on one thread, so each finds the
// bitmaps the one before left (other sizes, other leaves).
TEST(ScoreUpdateLoo, LeafRangesMatchTheUpdateOverEveryRow) {
    for (uint64_t n : {4096u, 5121u, 30000u, 70001u})
    for (uint32_t depth : {6u, 0u}) {
        DecisionTree t = numeric_tree(depth, 4, 100, 37);
        BinnedData d = random_binned(n, 4, 100, 0.1, uint32_t(n) + 9);
        std::vector<double> grad(n), hess(n);
        std::vector<uint32_t> rows(n), leaf_of(n);
        for (uint64_t i = 0; i < n; ++i) {
            grad[i] = std::sin(double(i) + 0.25) * 3.0;
            hess[i] = 0.25 + std::fabs(std::cos(double(i) * 1.5));
            rows[i] = uint32_t(i);
            leaf_of[i] = uint32_t(find_leaf_binned(t, d, i));
        }
        const LeafRanges ranges = ranges_of(t, leaf_of, uint32_t(n));
        if (depth == 6) {
            ASSERT_EQ(ranges.leaves.size(), 64u);
            ASSERT_TRUE(std::any_of(ranges.leaves.begin(), ranges.leaves.end(),
                                    [](const LeafRowRange& r) { return r.start == r.end; }));
        }
        for (const LooScale& c : loo_scales()) {
            const auto want = reference_loo(t, d, start_scores(n), grad, hess, 0.3, 1.0, c, rows);
            for (std::size_t threads : {2u, 8u}) {
                SCOPED_TRACE(std::to_string(n) + " rows, depth " + std::to_string(depth) + ", " + loo_scale_name(c) +
                             ", " + std::to_string(threads) + " threads");
                kp::PoolScope pool(threads);
                auto got = start_scores(n);
                if (!leaf_slots_vectorised()) {
                    // Without the vector slots the caller places the leaf ids.
                    EXPECT_FALSE(add_tree_predictions_loo_leaf_ranges(t, got, grad, hess, 0.3, 1.0, c, ranges.rows,
                                                                      ranges.leaves));
                    continue;
                }
                ASSERT_TRUE(add_tree_predictions_loo_leaf_ranges(t, got, grad, hess, 0.3, 1.0, c, ranges.rows,
                                                                 ranges.leaves));
                for (uint64_t i = 0; i < n; ++i)
                    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << "row " << i;
            }
        }
    }
}

// Where the ranges do not hold every row once, or the update does not
// apply, it declines and leaves every score as it was; the bitmaps it
// leaves behind do not disturb the next update.
TEST(ScoreUpdateLoo, LeafRangesDeclineAndLeaveTheScores) {
    if (!leaf_slots_vectorised()) GTEST_SKIP() << "no vector slots here";
    const uint64_t n = 20000;
    DecisionTree t = numeric_tree(6, 4, 100, 41);
    BinnedData d = random_binned(n, 4, 100, 0.1, 13);
    std::vector<double> grad(n), hess(n);
    std::vector<uint32_t> rows(n), leaf_of(n);
    for (uint64_t i = 0; i < n; ++i) {
        grad[i] = std::cos(double(i)) * 2.0;
        hess[i] = 0.5 + std::fabs(std::sin(double(i)));
        rows[i] = uint32_t(i);
        leaf_of[i] = uint32_t(find_leaf_binned(t, d, i));
    }
    const LeafRanges good = ranges_of(t, leaf_of, 3);
    // The largest leaf's range, whose rows the cases below change.
    const std::size_t big = std::max_element(good.leaves.begin(), good.leaves.end(), [](const auto& a, const auto& b) {
                                return a.end - a.start < b.end - b.start;
                            }) - good.leaves.begin();
    const uint64_t at = good.leaves[big].start;
    std::vector<std::pair<std::string, std::function<void(LeafRanges&, DecisionTree&)>>> cases{
        {"a row twice, another missing", [&](LeafRanges& r, DecisionTree&) { r.rows[at] = r.rows[at + 1]; }},
        {"a row past the scores", [&](LeafRanges& r, DecisionTree&) { r.rows[at + 1] = uint32_t(n); }},
        {"a row short", [&](LeafRanges& r, DecisionTree&) { r.leaves[big].end -= 1; }},
        {"a node id past the tree", [&](LeafRanges& r, DecisionTree& tree) {
             r.leaves[big].id = uint32_t(tree.values.size());
         }},
        {"a ramp term", [&](LeafRanges&, DecisionTree& tree) {
             tree.ramp_k = 1;
             tree.ramp_features.assign(tree.values.size(), NO_FEATURE);
             tree.ramp_slopes.assign(tree.values.size(), 0.0);
         }},
        {"more than 64 leaves", [&](LeafRanges& r, DecisionTree& tree) {
             tree = numeric_tree(7, 4, 100, 41);
             std::vector<uint32_t> deep(n);
             for (uint64_t i = 0; i < n; ++i) deep[i] = uint32_t(find_leaf_binned(tree, d, i));
             r = ranges_of(tree, deep, 5);
         }},
    };
    const auto want = reference_loo(t, d, start_scores(n), grad, hess, 0.3, 1.0, 0.0, rows);
    kp::PoolScope pool(8);
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        LeafRanges bad = good;
        DecisionTree tree = t;
        change(bad, tree);
        auto got = start_scores(n);
        EXPECT_FALSE(add_tree_predictions_loo_leaf_ranges(tree, got, grad, hess, 0.3, 1.0, 0.0, bad.rows, bad.leaves));
        EXPECT_EQ(got, start_scores(n));
        got = start_scores(n);
        ASSERT_TRUE(add_tree_predictions_loo_leaf_ranges(t, got, grad, hess, 0.3, 1.0, 0.0, good.rows, good.leaves));
        ASSERT_EQ(got, want);
    }
    // One thread, or too few rows: the caller places the ids instead.
    {
        kp::PoolScope one(1);
        auto got = start_scores(n);
        EXPECT_FALSE(add_tree_predictions_loo_leaf_ranges(t, got, grad, hess, 0.3, 1.0, 0.0, good.rows, good.leaves));
    }
    const uint64_t few = 4095;
    std::vector<uint32_t> few_leaves(leaf_of.begin(), leaf_of.begin() + few);
    const LeafRanges small = ranges_of(t, few_leaves, 7);
    auto got = start_scores(few);
    EXPECT_FALSE(add_tree_predictions_loo_leaf_ranges(t, got, grad, hess, 0.3, 1.0, 0.0, small.rows, small.leaves));
}

// The grower's leaves stand only while the tree routes as grown: new
// values keep them, any change of a split, a child or a mask drops them.
TEST(GrownLeaves, UsedOnlyWhileTheTreeRoutesAsGrown) {
    const DecisionTree grown_tree = numeric_tree(4, 4, 100, 29);
    GrownLeaves g;
    g.row_leaf = {7, 8, NOT_PLACED};
    keep_grown_routing(g, grown_tree);
    ASSERT_EQ(leaves_if_routed_as_grown(g, grown_tree).size(), 3u);
    DecisionTree revalued = grown_tree;
    for (double& v : revalued.values) v *= 0.1;
    EXPECT_EQ(leaves_if_routed_as_grown(g, revalued).size(), 3u);
    std::vector<std::pair<std::string, std::function<void(DecisionTree&)>>> changes{
        {"pruned", [](DecisionTree& t) { t.split_features[1] = LEAF_FEATURE; }},
        {"feature", [](DecisionTree& t) { t.split_features[0] ^= 1; }},
        {"bin", [](DecisionTree& t) { t.split_bins[0] += 1; }},
        {"children", [](DecisionTree& t) { std::swap(t.left_children[0], t.right_children[0]); }},
        {"missing", [](DecisionTree& t) { t.missing_goes_left[0] = !t.missing_goes_left[0]; }},
        {"categorical", [](DecisionTree& t) { t.is_cat_split[0] = true; t.cat_left_masks[0] = {5}; }},
        {"oblique", [](DecisionTree& t) { t.is_oblique_split[0] = true; }},
        {"leaf split", [](DecisionTree& t) {
             const uint64_t leaf = t.split_features.size() - 1;
             t.split_features[leaf] = 0;
             t.left_children[leaf] = t.right_children[leaf] = uint32_t(leaf);
         }},
    };
    for (const auto& [name, change] : changes) {
        DecisionTree t = grown_tree;
        change(t);
        EXPECT_TRUE(leaves_if_routed_as_grown(g, t).empty()) << name;
    }
    // A tree routing by more than bins keeps no leaves at all.
    DecisionTree oblique = grown_tree;
    oblique.is_oblique_split[0] = true;
    GrownLeaves o;
    o.row_leaf = {1, 2};
    keep_grown_routing(o, oblique);
    EXPECT_TRUE(o.row_leaf.empty());
}

TEST(ScoreSplits, ConvertScoreColumnSplits) {
    // Nodes: 0 numeric on column 2 (bin 1), 1 numeric on column 2 (bin 9,
    // past the edges), 2 categorical on column 2, leaves below.
    NodeArrays a = node_arrays_with_capacity(9);
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(2, 1, true), 0.0);
    apply_split_candidate(a, 1, numeric_candidate(2, 9, true), 0.0);
    apply_split_candidate(a, 2, categorical_candidate(2, {1}, true), 0.0);
    apply_split_candidate(a, 3, oblique_candidate(2, NO_FEATURE, 1.0f, 0.0f, 1.0f, true), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    std::vector<double> edges{-0.5, 0.25, 1.0};
    DecisionTree before = t;
    EXPECT_FALSE(convert_score_column_splits(t, 1, edges));  // no node tests column 1
    EXPECT_FALSE(convert_score_column_splits(t, LEAF_FEATURE, edges));
    EXPECT_EQ(t.split_features, before.split_features);
    EXPECT_TRUE(convert_score_column_splits(t, 2, edges));
    EXPECT_EQ(t.split_features[0], SCORE_SPLIT_FEATURE);
    EXPECT_EQ(t.oblique_thresholds[0], 0.25f);
    EXPECT_EQ(t.split_bins[0], 1u);
    EXPECT_EQ(t.split_features[1], 2u);  // bin past the edge list
    EXPECT_EQ(t.split_features[2], 2u);  // categorical
    EXPECT_EQ(t.split_features[3], 2u);  // oblique
    // Nothing left to convert.
    EXPECT_FALSE(convert_score_column_splits(t, 2, edges));
}

TEST(ScoreSplits, ConvertedTreeRoutesLikeTheScoreColumn) {
    // Column 1 holds each row's score binned with the edges; after the
    // conversion the scored walk on the raw score reaches the same leaves.
    const uint64_t n = 300;
    std::vector<double> edges{-1.0, -0.25, 0.0, 0.5, 2.0};
    BinnedData d = random_binned(n, 2, 100, 0.1, 21);
    std::vector<double> scores(n);
    for (uint64_t i = 0; i < n; ++i) {
        scores[i] = i % 29 == 0 ? NAN : -1.5 + 0.0125 * double(i);
        set_bin(d, i, 1, numeric_bin(scores[i], edges));
    }
    NodeArrays a = node_arrays_with_capacity(7);
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(1, 2, false), 0.0);
    apply_split_candidate(a, 1, numeric_candidate(0, 50, true), 0.0);
    apply_split_candidate(a, 2, numeric_candidate(1, 3, true), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    std::vector<uint64_t> leaves(n);
    for (uint64_t i = 0; i < n; ++i) leaves[i] = find_leaf_binned(t, d, i);
    ASSERT_TRUE(convert_score_column_splits(t, 1, edges));
    for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(find_leaf_bin_matrix_scored(t, d.bin_indices, n, i, scores[i]), leaves[i]) << i;
}

TEST(ScoreSplits, ScoresEqualToAnEdgeKeepTheirSideAfterConversion) {
    // Training scores sit exactly on quantile edges (rows of one leaf share a
    // score). The first and last edges round to a float under them, where a
    // plain rounding would send those rows right though growth sent them left.
    const std::vector<double> edges{146.37599056603773, 152.0219265143992, 1e-300};
    for (double edge : edges) {
        ASSERT_TRUE(double(static_cast<float>(edge)) != edge);
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        apply_split_candidate(a, 0, numeric_candidate(0, 0, true), 0.0);
        DecisionTree t = into_decision_tree(std::move(a));
        const std::vector<double> column_edges{edge};
        ASSERT_TRUE(convert_score_column_splits(t, 0, column_edges));
        const uint64_t left = t.left_children[0], right = t.right_children[0];
        BinnedData d = random_binned(1, 1, 4, 0.0, 3);
        EXPECT_EQ(find_leaf_bin_matrix_scored(t, d.bin_indices, 1, 0, edge), left) << edge;
        const double above = std::nextafter(double(t.oblique_thresholds[0]), INFINITY);
        EXPECT_EQ(find_leaf_bin_matrix_scored(t, d.bin_indices, 1, 0, above), right) << edge;
    }
}
