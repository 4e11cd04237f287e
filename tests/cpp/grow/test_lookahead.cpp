#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grow/lookahead.hpp"
#include "grow/lookahead_search.hpp"
#include "grow/node_steps.hpp"
#include "grow_fixtures.hpp"
#include "lookahead_fixtures.hpp"
#include "data/binning.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

using testing::all_rows;
using testing::binned_from_columns;

// Features 0 and 1 binary with the target their XOR; feature 2 a weak
// distractor that agrees with the target on 60 % of the rows; feature 3
// constant. The rows with feature 0 set get their gradient raised by 0.1:
// with a perfectly balanced XOR the first cut on feature 0 would gain
// exactly 0, and the lookahead only considers splits with a positive gain.
// The side with feature 0 clear keeps gradient sum 0 and is split exactly
// in half by feature 1.
using Node = testing::LookaheadNode;

Node xor_node(uint64_t n) {
    Node c;
    std::vector<std::vector<uint16_t>> cols(4);
    for (uint64_t r = 0; r < n; ++r) {
        const uint16_t a = r % 2, b = (r / 2) % 2;
        const bool y = a != b;
        cols[0].push_back(a);
        cols[1].push_back(b);
        cols[2].push_back((r / 4) % 5 < 3 ? uint16_t(y) : uint16_t(!y));
        cols[3].push_back(0);
        c.grad.push_back((y ? -1.0 : 1.0) + (a == 1 ? 0.1 : 0.0));
        c.hess.push_back(1.0);
    }
    c.data = binned_from_columns(cols, 2);
    c.rows = all_rows(n);
    c.candidates = {0, 1, 2, 3};
    return c;
}

LookaheadContext context(const Node& c, double alpha) { return testing::lookahead_node_context(c, alpha); }

SplitCandidate one_feature(const LookaheadContext& x, uint64_t f) {
    std::vector<double> sg(x.max_bins, 0.0), sh(x.max_bins, 0.0);
    const uint64_t one[1] = {f};
    return best_split_from_rows(*x.data, x.grad, x.hess, x.rows, x.grad_sum, x.hess_sum, x.lambda,
                                0.0, 0.0, x.min_child_weight, 0.0, 0.0, one, sg, sh, 0, {}, 0.0, false);
}

TEST(Lookahead, PrefersTheXorFeatureOverAGreedyDistractor) {
    Node c = xor_node(400);
    LookaheadContext x = context(c, 1.0);
    SplitCandidate w = one_feature(x, 2);
    ASSERT_GT(w.gain, 0.0);
    EXPECT_GT(w.gain, one_feature(x, 0).gain);  // greedy takes the distractor
    lookahead_reselect_naive(x, w);
    EXPECT_TRUE(w.feature == 0 || w.feature == 1) << w.feature;
    EXPECT_FALSE(w.is_cat_split);
}

TEST(Lookahead, StaysWhenNoOtherFeatureGains) {
    Node c = xor_node(400);
    c.candidates = {2, 3};  // the constant feature never gains
    LookaheadContext x = context(c, 5.0);
    SplitCandidate w = one_feature(x, 2);
    const SplitCandidate before = w;
    lookahead_reselect_naive(x, w);
    EXPECT_EQ(w.feature, before.feature);
    EXPECT_EQ(w.gain, before.gain);
}

TEST(Lookahead, ChildrenThatCannotSplitScoreTheGainAlone) {
    Node c = xor_node(2);  // one row per child
    LookaheadContext x = context(c, 3.0);
    x.min_child_weight = 0.5;
    SplitCandidate w = one_feature(x, 0);
    ASSERT_GT(w.gain, 0.0);
    const double a = lookahead_children_gain(x, w);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(lookahead_score(x, w, a), std::log(1.0 + w.gain));
    SplitCandidate none = w;
    none.gain = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(lookahead_children_gain(x, none), 0.0);
    EXPECT_EQ(lookahead_score(x, none, 1.0), -std::numeric_limits<double>::infinity());
}

TEST(Lookahead, ChildrenGainIsTheBetterChildsBestSplit) {
    Node c = xor_node(400);
    LookaheadContext x = context(c, 1.0);
    SplitCandidate w = one_feature(x, 0);
    ASSERT_GT(w.gain, 0.0);
    // Each child of the XOR's first cut is split perfectly by feature 1. A
    // binary feature's one threshold has no next neighbour, so the scan keeps
    // 0.92 of its Newton gain.
    const double a = lookahead_children_gain(x, w);
    // The child with feature 0 clear: 0.92 x 0.5 (100^2/101 + 100^2/101 - 0^2/201).
    // The other, with 0.92 x 0.5 (90^2/101 + 110^2/101 - 20^2/201), is lower.
    EXPECT_NEAR(a, 0.92 * 10000.0 / 101.0, 1e-9);
    // The node's rows are untouched: the search partitions a copy.
    EXPECT_EQ(c.rows, all_rows(400));
}

double child_hess_gain(const LookaheadContext&, std::span<const uint32_t>, double, double H) {
    return H;
}
double absent_gain(const LookaheadContext&, std::span<const uint32_t>, double, double) {
    return std::numeric_limits<double>::quiet_NaN();
}
double negative_gain(const LookaheadContext&, std::span<const uint32_t>, double, double) {
    return -3.0;
}

TEST(Lookahead, LeafModelContributionsAdd) {
    Node c = xor_node(400);
    LookaheadContext x = context(c, 1.0);
    SplitCandidate w = one_feature(x, 0);
    ASSERT_GT(w.gain, 0.0);
    x.leaf_gain = child_hess_gain;
    EXPECT_DOUBLE_EQ(lookahead_children_gain(x, w), 400.0);  // HL + HR, not the larger
    x.leaf_gain = absent_gain;
    EXPECT_EQ(lookahead_children_gain(x, w), 0.0);
    x.leaf_gain = negative_gain;
    EXPECT_EQ(lookahead_children_gain(x, w), 0.0);
}

TEST(Lookahead, ScoreChargesUnevenSplitsOfLightDeepNodes) {
    Node c = xor_node(400);
    LookaheadContext x = context(c, 1.0);
    SplitCandidate w = one_feature(x, 0);  // an even split
    ASSERT_GT(w.gain, 0.0);
    // Even split: b = 0; look = ln(1 + a) - 0.23 ln(4) / ln(65).
    const double a = 50.0;
    const double even = std::log(1.0 + w.gain) + std::log(1.0 + a) - 0.23 * std::log(4.0) / 4.174387269895637;
    EXPECT_NEAR(lookahead_score(x, w, a), even, 1e-12);
    // An uneven split in a light node deep down loses the bonus.
    SplitCandidate uneven = w;
    uneven.left_hess_sum = 20.0;
    x.root_hess_sum = 4.0e6;
    x.depth = 3;
    EXPECT_EQ(lookahead_score(x, uneven, a), std::log(1.0 + w.gain));
}

// 6000 rows x 6 features of 16 bins with a row-major copy: the target
// pairs features 0 and 1 (an XOR of their halves) beside a main effect of
// feature 3; feature 1 has missing entries, feature 5 is categorical; any
// further features are noise. Large enough for the lookahead to take
// several threads.
Node mixed_node(uint32_t seed, uint64_t width = 6) {
    const uint64_t n = 6000;
    std::mt19937 rng(seed);
    std::vector<std::vector<uint16_t>> cols(width, std::vector<uint16_t>(n));
    for (auto& col : cols)
        for (auto& b : col) b = static_cast<uint16_t>(rng() % 16);
    Node c;
    std::normal_distribution<double> z(0.0, 1.0);
    for (uint64_t r = 0; r < n; ++r) {
        const bool y = (cols[0][r] > 7) != (cols[1][r] > 7);
        if (r % 9 == 4) cols[1][r] = MISSING_BIN;
        c.grad.push_back((y ? -1.0 : 1.0) + 0.3 * (cols[3][r] > 10 ? 1.0 : -1.0) +
                         (cols[5][r] % 4 == 0 ? 0.4 : 0.0) + 0.5 * z(rng));
        c.hess.push_back(0.2 + 0.05 * double(r % 4));
    }
    c.data = binned_from_columns(cols, 16);
    c.data.is_categorical[5] = true;
    ensure_row_major_bins(c.data);
    c.rows = all_rows(n);
    std::shuffle(c.rows.begin(), c.rows.end(), rng);
    c.candidates = {3, 0, 5, 1, 2, 4};
    return c;
}

bool same_split(const SplitCandidate& a, const SplitCandidate& b) {
    return a.feature == b.feature && a.bin == b.bin && a.missing_goes_left == b.missing_goes_left &&
           a.is_cat_split == b.is_cat_split && a.cat_left_mask == b.cat_left_mask &&
           std::bit_cast<uint64_t>(a.gain) == std::bit_cast<uint64_t>(b.gain);
}

TEST(Lookahead, ParallelSearchEqualsTheStepsOneByOne) {
    // Each case once per thread count; the node's first winner is the
    // greedy one-feature split named by `first`. In "xor" a candidate
    // before the first winner's feature replaces it, so the walk meets that
    // feature with another winner and must score it; in "xor order" it
    // comes first and is skipped.
    struct Case {
        std::string name;
        bool mixed;
        uint64_t first;
        std::vector<uint64_t> candidates;
        double alpha, pessimism, l1;
        bool leaf_models;
    };
    const std::vector<Case> cases = {
        {"xor", false, 2, {0, 1, 2, 3}, 1.0, 0.0, 0.0, false},
        {"xor order", false, 2, {2, 3, 1, 0}, 1.0, 0.0, 0.0, false},
        {"mixed", true, 3, {3, 0, 5, 1, 2, 4}, 0.5, 0.0, 0.0, false},
        {"mixed alpha 2", true, 3, {3, 0, 5, 1, 2, 4}, 2.0, 0.0, 0.3, false},
        {"mixed audit", true, 3, {3, 0, 5, 1, 2, 4}, 1.0, 0.1, 0.0, false},
        {"mixed lookups", true, 3, {3, 0, 5, 1, 2, 4}, 1.0, 0.0, 0.0, true},
        // More candidates than a block of the winner's children holds.
        {"wide", true, 3, {9, 3, 0, 11, 5, 1, 2, 4, 6, 10, 8, 7}, 1.0, 0.0, 0.0, false},
        {"wide, signal last", true, 3, {9, 11, 6, 10, 8, 7, 2, 4, 3, 0, 5, 1}, 2.0, 0.0, 0.0, false},
        {"wide, signal last, xor first", true, 0, {9, 11, 6, 10, 8, 7, 2, 4, 3, 0, 5, 1}, 2.0, 0.0, 0.0, false},
    };
    for (const Case& k : cases) {
        Node c = k.mixed ? mixed_node(21, k.candidates.size()) : xor_node(400);
        c.candidates = k.candidates;
        c.data.split_pessimism = k.pessimism;
        LookaheadContext x = context(c, k.alpha);
        x.l1_reg = k.l1;
        x.random_strength = 0.4;
        x.lookahead_seed = 77;
        x.depth = 1;
        if (k.leaf_models) x.leaf_gain = child_hess_gain;
        const SplitCandidate first = one_feature(x, k.first);
        ASSERT_GT(first.gain, 0.0) << k.name;
        SplitCandidate want = first;
        lookahead_reselect_naive(x, want);
        LookaheadWorkspace ws;
        const double first_score = lookahead_score(x, first, lookahead_children_gain(x, first));
        for (std::size_t threads : {1u, 3u, 8u}) {
            platform::PoolScope pool(threads);
            SplitCandidate got = first;
            lookahead_reselect(x, got, ws);
            EXPECT_EQ(std::bit_cast<uint64_t>(ws.first_score()), std::bit_cast<uint64_t>(first_score)) << k.name;
            EXPECT_TRUE(same_split(got, want)) << k.name << " on " << threads << " threads: " << got.feature
                                               << " for " << want.feature;
        }
        // The search is not idle: in the XOR cases the winner moves.
        if (!k.mixed) {
            EXPECT_NE(want.feature, first.feature) << k.name;
        }
        LookaheadTaskScratch t;
        EXPECT_EQ(std::bit_cast<uint64_t>(lookahead_children_gain_fast(x, first, t)),
                  std::bit_cast<uint64_t>(lookahead_children_gain(x, first)))
            << k.name;
    }
}

TEST(Lookahead, ChildrenGainBoundHoldsAndPrunes) {
    // Every feature's one-feature split on the mixed node, under settings
    // that reach the rules of the score: the bound is never below the
    // children gain, and for the noise features it is low enough to drop
    // them (their score bound under the greedy winner's score).
    struct Setting {
        double lambda, l1, gamma, pessimism, gain_penalty;
    };
    for (const Setting& s : {Setting{1.0, 0.0, 0.0, 0.0, 0.0}, Setting{0.0, 0.0, 0.0, 0.0, 0.0},
                             Setting{5.0, 0.8, 0.5, 0.1, 1.0}}) {
        Node c = mixed_node(22);
        c.data.split_pessimism = s.pessimism;
        LookaheadContext x = context(c, 0.5);
        x.lambda = s.lambda;
        x.l1_reg = s.l1;
        x.gamma = s.gamma;
        x.gain_penalty = s.gain_penalty;
        const SplitCandidate w = one_feature(x, 3);
        const double w_score = lookahead_score(x, w, lookahead_children_gain(x, w));
        int dropped = 0;
        for (uint64_t f : c.candidates) {
            const SplitCandidate k = one_feature(x, f);
            if (!(k.gain > 0.0)) continue;
            double q[2] = {0.0, 0.0};
            for (uint32_t r : c.rows) q[split_goes_left(k, c.data, r) ? 0 : 1] += c.grad[r] * c.grad[r] / c.hess[r];
            const double bound = lookahead_children_gain_bound(x, k, q[0], q[1]);
            EXPECT_GE(bound, lookahead_children_gain(x, k)) << f << " lambda " << s.lambda;
            dropped += lookahead_score(x, k, bound) <= w_score;
        }
        EXPECT_GT(dropped, 0) << "lambda " << s.lambda;
    }
    // Where the bound's premises fail it gives up.
    Node c = mixed_node(23);
    LookaheadContext x = context(c, 0.5);
    SplitCandidate w = one_feature(x, 3);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_LT(lookahead_children_gain_bound(x, w, 1e3, 1e3), inf);
    x.leaf_gain = child_hess_gain;
    EXPECT_EQ(lookahead_children_gain_bound(x, w, 1e3, 1e3), inf);
    x.leaf_gain = nullptr;
    x.lambda = -0.5;
    EXPECT_EQ(lookahead_children_gain_bound(x, w, 1e3, 1e3), inf);
    x.lambda = 1.0;
    EXPECT_EQ(lookahead_children_gain_bound(x, w, inf, 1e3), inf);
    // Unknown left sums drop the parent term: a looser bound.
    const double known = lookahead_children_gain_bound(x, w, 1e3, 1e3);
    w.left_grad_sum = std::numeric_limits<double>::quiet_NaN();
    EXPECT_GT(lookahead_children_gain_bound(x, w, 1e3, 1e3), known);
}

TEST(Lookahead, NonPositiveHessianKeepsEveryCandidate) {
    // One row of zero hessian voids the bound: the search still equals the
    // steps one by one.
    Node c = mixed_node(24);
    c.hess[c.rows[5]] = 0.0;
    LookaheadContext x = context(c, 1.0);
    SplitCandidate want = one_feature(x, 3), got = want;
    lookahead_reselect_naive(x, want);
    LookaheadWorkspace ws;
    lookahead_reselect(x, got, ws);
    EXPECT_TRUE(same_split(got, want));
}

}  // namespace
}  // namespace korvane
