#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/grow_multi_oblivious.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::every_row;
using testing::multi_columns;

DecisionTree grow(const BinnedData& data, const ClassRowsFixture& fx, std::span<const uint32_t> rows,
                  const MultiObliviousSettings& s, const JitCatPairConfig& jit = {},
                  std::vector<uint8_t> mask = {}) {
    if (mask.empty()) mask.assign(data.n_features, 1);
    return build_multi_output_tree_oblivious(data, fx.grad, fx.hess, fx.probs, fx.k, rows, mask, s, jit);
}

// Random numeric columns of a few bins.
BinnedData columns(uint64_t n, uint64_t n_features, uint16_t bins, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, bins - 1);
    std::vector<std::vector<uint16_t>> cols(n_features, std::vector<uint16_t>(n));
    for (auto& c : cols)
        for (auto& b : c) b = static_cast<uint16_t>(u(rng));
    return multi_columns(cols, std::vector<uint16_t>(n_features, bins), std::vector<bool>(n_features, false));
}

// Every node's rows: the rows whose walk passes through it.
std::vector<std::vector<uint32_t>> rows_through(const DecisionTree& t, const BinnedData& d,
                                                std::span<const uint32_t> rows) {
    std::vector<std::vector<uint32_t>> out(t.values.size());
    for (uint32_t r : rows) {
        uint64_t n = 0;
        for (;;) {
            out[n].push_back(r);
            if (t.split_features[n] == LEAF_FEATURE) break;
            const uint16_t b = d.bin_indices[t.split_features[n] * d.n_rows + r];
            const bool left = b == MISSING_BIN ? bool(t.missing_goes_left[n])
                              : t.is_cat_split[n] ? ((t.cat_left_masks[n][b / 64] >> (b % 64)) & 1u) != 0
                                                  : b <= t.split_bins[n];
            n = left ? t.left_children[n] : t.right_children[n];
        }
    }
    return out;
}

// A complete tree: node k's children are 2k + 1 and 2k + 2, each level
// shares one split, counts add up, and every node holds the class-0 Newton
// value and the all-class hessian sum of the rows through it.
TEST(GrowMultiOblivious, CompleteLevelSharedTreeWithNodeStatistics) {
    for (bool full : {false, true}) {
        ClassRowsFixture fx(4, 500, 21);
        const BinnedData data = columns(500, 5, 7, 3);
        std::vector<uint32_t> rows;
        for (uint32_t r = 0; r < 500; r += 2) rows.push_back(r);  // a subsample
        MultiObliviousSettings s;
        s.lambda = 0.7;
        s.max_depth = 3;
        s.min_child_weight = 0.0;
        s.full_hessian = full;
        const DecisionTree t = grow(data, fx, rows, s);
        ASSERT_EQ(t.values.size(), 15u);
        const auto through = rows_through(t, data, rows);
        for (uint64_t j = 0; j < 15; ++j) {
            if (j < 7) {
                ASSERT_NE(t.split_features[j], LEAF_FEATURE);
                EXPECT_EQ(t.left_children[j], 2 * j + 1);
                EXPECT_EQ(t.right_children[j], 2 * j + 2);
                const uint64_t first = (uint64_t{1} << static_cast<int>(std::log2(j + 1))) - 1;
                EXPECT_EQ(t.split_features[j], t.split_features[first]);
                EXPECT_EQ(t.split_bins[j], t.split_bins[first]);
                EXPECT_EQ(t.node_count[j], t.node_count[2 * j + 1] + t.node_count[2 * j + 2]);
            } else {
                EXPECT_EQ(t.split_features[j], LEAF_FEATURE);
            }
            double g0 = 0.0, h0 = 0.0, h_all = 0.0;
            for (uint32_t r : through[j]) {
                g0 += fx.grad[r];
                h0 += fx.hess[r];
                for (uint64_t c = 0; c < fx.k; ++c) h_all += fx.hess[c * fx.n + r];
            }
            const double n = std::max<double>(through[j].size(), 1.0);
            EXPECT_EQ(t.node_count[j], through[j].size());
            EXPECT_NEAR(t.values[j], -g0 / (h0 + 0.7 + 0.7 / std::sqrt(n)), 1e-12);
            EXPECT_NEAR(t.node_h_sum[j], h_all, 1e-9);
        }
        // The same seed grows the same tree.
        const DecisionTree again = grow(data, fx, rows, s);
        EXPECT_EQ(again.split_features, t.split_features);
        EXPECT_EQ(again.values, t.values);
    }
}

// Where growth stops and what the nodes then hold.
TEST(GrowMultiOblivious, StopsAndDegenerateTrees) {
    ClassRowsFixture fx(3, 64, 8);
    const BinnedData data = columns(64, 3, 4, 2);
    const std::vector<uint32_t> all = every_row(64);
    MultiObliviousSettings s;
    s.lambda = 1.0;

    s.max_depth = 0;  // the root alone, as pushed
    DecisionTree t = grow(data, fx, all, s);
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_EQ(t.values[0], 0.0);
    EXPECT_EQ(t.node_h_sum[0], 0.0);
    EXPECT_EQ(t.node_count[0], 0u);

    s.max_depth = 3;  // no candidate feature: the root with its statistics
    t = grow(data, fx, all, s, {}, std::vector<uint8_t>(3, 0));
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_EQ(t.node_count[0], 64u);
    EXPECT_GT(t.node_h_sum[0], 0.0);

    s.gamma = 1e9;  // every level gain is negative
    t = grow(data, fx, all, s);
    EXPECT_EQ(t.values.size(), 1u);
    s.gamma = 0.0;

    // The node value uses the row count: 4 rows, G0 -2, H0 1, lambda 1 -> 0.8.
    ClassRowsFixture four(2, 4, 1);
    for (uint32_t r = 0; r < 4; ++r) {
        four.grad[r] = -0.5;
        four.hess[r] = 0.25;
    }
    const BinnedData d4 = columns(4, 1, 2, 5);
    t = build_multi_output_tree_oblivious(d4, four.grad, four.hess, four.probs, 2, every_row(4),
                                          std::vector<uint8_t>{0}, s, JitCatPairConfig{});
    EXPECT_DOUBLE_EQ(t.values[0], 0.8);
}

// Level 1's split leaves one node's right child empty; deeper levels still
// split the empty nodes, whose children hold 0 even with lambda 0, and the
// tree holds no NaN.
TEST(GrowMultiOblivious, EmptyNodesWithoutLambdaStayZero) {
    const uint64_t n = 256;
    ClassRowsFixture fx(3, n, 4);
    std::vector<std::vector<uint16_t>> cols(3, std::vector<uint16_t>(n));
    for (uint32_t r = 0; r < n; ++r) {
        cols[0][r] = r % 2;
        cols[1][r] = r % 2 == 0 ? static_cast<uint16_t>((r / 2) % 2) : 0;
        cols[2][r] = static_cast<uint16_t>((r / 4) % 4);
        for (uint64_t c = 0; c < 3; ++c)
            fx.grad[c * n + r] = (c == 0 ? 1.0 : -0.5) * ((r % 2 ? 1.0 : -1.0) + 0.5 * cols[1][r] + 0.1 * cols[2][r]);
    }
    const BinnedData data = multi_columns(cols, {2, 2, 4}, {false, false, false});
    MultiObliviousSettings s;
    s.lambda = 0.0;
    s.min_child_weight = 0.0;
    s.max_depth = 8;
    const DecisionTree t = grow(data, fx, every_row(n), s);
    bool saw_empty = false;
    for (uint64_t j = 0; j < t.values.size(); ++j) {
        EXPECT_FALSE(std::isnan(t.values[j])) << j;
        if (t.node_count[j] == 0) {
            saw_empty = true;
            EXPECT_EQ(t.values[j], 0.0);
            EXPECT_EQ(t.node_h_sum[j], 0.0);
        }
    }
    EXPECT_TRUE(saw_empty);
}

// K = 2, or probabilities shorter than the rows, keep the diagonal mode.
TEST(GrowMultiOblivious, FullHessianNeedsThreeClassesAndProbabilities) {
    ClassRowsFixture two(2, 200, 6);
    const BinnedData data = columns(200, 4, 6, 9);
    MultiObliviousSettings s;
    s.max_depth = 3;
    const DecisionTree diag = grow(data, two, every_row(200), s);
    s.full_hessian = true;
    const DecisionTree asked = grow(data, two, every_row(200), s);
    EXPECT_EQ(asked.split_features, diag.split_features);
    EXPECT_EQ(asked.split_bins, diag.split_bins);

    ClassRowsFixture three(3, 200, 6);
    const std::vector<double> short_probs(three.probs.begin(), three.probs.end() - 1);
    const std::vector<uint8_t> mask(4, 1);
    s.full_hessian = false;
    const DecisionTree d3 = build_multi_output_tree_oblivious(data, three.grad, three.hess, three.probs, 3,
                                                              every_row(200), mask, s, {});
    s.full_hessian = true;
    const DecisionTree f3 = build_multi_output_tree_oblivious(data, three.grad, three.hess, short_probs, 3,
                                                              every_row(200), mask, s, {});
    EXPECT_EQ(f3.split_features, d3.split_features);
    EXPECT_EQ(f3.values, d3.values);
}

// The signal gate: a gate no level can pass stops growth at the root, but
// only with 16 rows or more.
TEST(GrowMultiOblivious, SignalGateNeedsSixteenRows) {
    for (uint64_t n : {15u, 16u, 200u}) {
        ClassRowsFixture fx(3, n, 12);
        BinnedData data = columns(n, 3, 5, 14);
        MultiObliviousSettings s;
        s.max_depth = 2;
        s.min_child_weight = 0.0;
        const DecisionTree open = grow(data, fx, every_row(n), s);
        ASSERT_GT(open.values.size(), 1u) << n;
        data.signal_gate = 1e12;
        const DecisionTree gated = grow(data, fx, every_row(n), s);
        EXPECT_EQ(gated.values.size(), n < 16 ? open.values.size() : 1u) << n;
        // A gate of 1e-12 passes any level with a positive gain.
        data.signal_gate = 1e-12;
        EXPECT_EQ(grow(data, fx, every_row(n), s).split_features, open.split_features) << n;
    }
}

// Two categorical columns whose categories carry no signal alone but whose
// pair does: with the pair search on, the root level is a pair split that
// every node of the level shares.
TEST(GrowMultiOblivious, PlantedPairGivesAPairRootLevel) {
    const uint64_t n = 512;
    ClassRowsFixture fx(3, n, 0);
    std::vector<std::vector<uint16_t>> cols(2, std::vector<uint16_t>(n));
    for (uint32_t r = 0; r < n; ++r) {
        cols[0][r] = r % 4;
        cols[1][r] = (r / 4) % 4;
        const double s = ((cols[0][r] % 2) ^ (cols[1][r] % 2)) ? 1.0 : -1.0;
        fx.grad[r] = 0.5 * s;
        fx.grad[n + r] = -0.25 * s;
        fx.grad[2 * n + r] = -0.25 * s;
        for (uint64_t c = 0; c < 3; ++c) fx.hess[c * n + r] = 0.25;
    }
    const BinnedData data = multi_columns(cols, {5, 5}, {true, true});
    MultiObliviousSettings s;
    s.max_depth = 2;
    s.min_child_weight = 0.0;
    JitCatPairConfig jit;
    jit.enabled = true;
    jit.min_node_rows = 8;
    const DecisionTree off = grow(data, fx, every_row(n), s);
    EXPECT_TRUE(off.cat_pair_feat2.empty() || off.cat_pair_feat2[0] == NO_FEATURE);
    const DecisionTree t = grow(data, fx, every_row(n), s, jit);
    ASSERT_GT(t.values.size(), 1u);
    EXPECT_NE(t.cat_pair_feat2[0], NO_FEATURE);
    // The pair split separates the planted signs: each side's class-0
    // gradients share a sign.
    double left_g = 0.0, right_g = 0.0;
    for (uint32_t r = 0; r < n; ++r)
        (cat_pair_route_binned(t, 0, data, r) == CAT_PAIR_LEFT ? left_g : right_g) += fx.grad[r];
    EXPECT_DOUBLE_EQ(std::fabs(left_g) + std::fabs(right_g), 0.5 * n);
}

TEST(GrowMultiOblivious, InconsistentInputsAreInternalFaults) {
    ClassRowsFixture fx(3, 10, 1);
    const BinnedData data = columns(10, 2, 3, 1);
    MultiObliviousSettings s;
    const std::vector<uint32_t> bad_row{3, 10};
    EXPECT_THROW(grow(data, fx, bad_row, s), std::logic_error);
    EXPECT_THROW(grow(data, fx, every_row(10), s, {}, std::vector<uint8_t>{1}), std::logic_error);
    const std::vector<double> short_grad(fx.grad.begin(), fx.grad.end() - 1);
    EXPECT_THROW(build_multi_output_tree_oblivious(data, short_grad, fx.hess, fx.probs, 3, every_row(10),
                                                   std::vector<uint8_t>(2, 1), s, {}),
                 std::logic_error);
}

}  // namespace
}  // namespace korvane
