#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "boost/adam_scaling.hpp"
#include "boost/bagging_temperature.hpp"
#include "boost/grad_clip.hpp"
#include "boost/grad_momentum.hpp"
#include "boost/grad_orthogonalise.hpp"
#include "boost/gradient_shaping.hpp"
#include "boost/residual_focus.hpp"
#include "boost/split_targets.hpp"
#include "gradient_fixture.hpp"
#include "grow/grow_depthwise.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(GradientShaping, MomentumSeedsInRoundZeroAndAveragesLater) {
    GradientMomentum mom(0.5, 2);
    std::vector<double> g{4.0, -1.0}, h{2.0, 1.0};
    mom.apply(0, g, h);
    EXPECT_EQ(g, (std::vector<double>{4.0, -1.0}));  // round 0 unchanged
    std::vector<double> g1{2.0, 3.0}, h1{1.0, 1.0};
    mom.apply(1, g1, h1);
    EXPECT_EQ(g1, (std::vector<double>{3.0, 1.0}));  // g 2 with stored 4 gives 3
    EXPECT_EQ(h1, (std::vector<double>{1.5, 1.0}));
    // The blended values are what the next round averages with.
    std::vector<double> g2{3.0, 1.0}, h2{1.5, 1.0};
    mom.apply(2, g2, h2);
    EXPECT_EQ(g2, (std::vector<double>{3.0, 1.0}));
}

TEST(GradientShaping, ClipLimitsGradientsOnly) {
    std::vector<double> g{3.0, -5.0, 0.5, kNaN};
    clip_gradients(g, 1.0);
    EXPECT_EQ(g[0], 1.0);
    EXPECT_EQ(g[1], -1.0);
    EXPECT_EQ(g[2], 0.5);
    EXPECT_TRUE(std::isnan(g[3]));
}

TEST(GradientShaping, AdamWithEqualGradientsScalesNearOne) {
    AdamScaling adam(0.9, 1e-8, 4);
    std::vector<double> g(4, 2.0), h(4, 1.0);
    adam.apply(g, h);
    const double v = 0.1 * 4.0;
    const double f = std::sqrt(v) / (1e-8 + std::sqrt(v));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(g[i], 2.0 * f);
        EXPECT_DOUBLE_EQ(h[i], f);
        EXPECT_DOUBLE_EQ(adam.second_moment()[i], v);
    }
    // Rows with larger v are scaled down relative to the others.
    AdamScaling mixed(0.5, 1e-8, 2);
    std::vector<double> gm{1.0, 3.0}, hm{1.0, 1.0};
    mixed.apply(gm, hm);
    EXPECT_GT(hm[0], 1.0);
    EXPECT_LT(hm[1], 1.0);
}

TEST(GradientShaping, AdamUpdateSetsTheFactorsApplyWouldUseAndLeavesTheGradients) {
    AdamScaling scaled(0.5, 1e-8, 3), factors_only(0.5, 1e-8, 3);
    std::vector<double> g{1.0, -3.0, 0.5}, h{1.0, 2.0, 1.0};
    const std::vector<double> g0 = g;
    for (int round = 0; round < 2; ++round) {
        std::vector<double> gs = g0, hs = h;
        scaled.apply(gs, hs);
        factors_only.update(g);
        EXPECT_EQ(g, g0);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(gs[i], g0[i] * factors_only.factors()[i]);
            EXPECT_DOUBLE_EQ(hs[i], h[i] * factors_only.factors()[i]);
        }
    }
    // Rows with larger running squares get smaller factors.
    EXPECT_LT(factors_only.factors()[1], factors_only.factors()[0]);
}

TEST(GradientShaping, AdamWithAHugeEpsilonStaysFiniteAndNearOne) {
    for (double eps : {1e154, 1e200, 1e300}) {
        AdamScaling adam(0.98, eps, 3);
        std::vector<double> g{2.0, -1.0, 0.5}, h{1.0, 1.0, 1.0};
        adam.apply(g, h);
        for (std::size_t i = 0; i < 3; ++i) {
            // rms is eps, and eps + sqrt(v) rounds to eps: a factor of 1.
            EXPECT_EQ(h[i], 1.0) << eps;
            EXPECT_TRUE(std::isfinite(g[i])) << eps;
        }
    }
}

TEST(GradientShaping, BlockOrderedSumIsTheRowSumAcrossBlocks) {
    std::vector<double> v(5000);
    std::iota(v.begin(), v.end(), 0.0);
    EXPECT_EQ(block_ordered_sum(v), 4999.0 * 5000.0 / 2.0);
    EXPECT_EQ(block_ordered_sum({}), 0.0);
}

TEST(GradientShaping, OrthogonalisationAfterASingleLeafTreeChangesNothing) {
    GradientProblem p = gradient_problem(200, 2, 0, 1.0, 1, 0.0, 0.1, 3);
    NodeArrays leaf = node_arrays_with_capacity(1);
    push_leaf_node(leaf);
    std::vector<DecisionTree> trees{into_decision_tree(std::move(leaf))};
    std::vector<double> g = p.g;
    orthogonalise_gradients(trees, p.data, 1.0, g, {});
    EXPECT_EQ(g, p.g);
}

namespace {

// A depth-2 tree grown on every row of a two-feature problem.
DecisionTree depth_two_tree(const GradientProblem& p) {
    std::vector<uint32_t> rows(p.g.size());
    std::iota(rows.begin(), rows.end(), 0u);
    const std::vector<uint8_t> mask(2, 1);
    GrowParams gp;
    gp.data = &p.data;
    gp.feature_mask = mask;
    gp.grad = p.g;
    gp.hess = p.h;
    gp.rows = rows;
    gp.max_depth = 2;
    return build_tree_depthwise(gp);
}

}  // namespace

TEST(GradientShaping, OrthogonalisationRemovesEachLeafMeanButTheCommonOne) {
    GradientProblem p = gradient_problem(400, 2, 0, 1.0, 1, 0.3, 0.1, 5);
    std::vector<DecisionTree> trees{depth_two_tree(p)};
    ASSERT_GE(trees[0].values.size(), 3u);
    // An offset shared by every row, which no tree's leaves may take away.
    std::vector<double> g0 = p.g;
    for (double& v : g0) v += 3.0;
    double overall = 0.0;
    for (double v : g0) overall += v / 400.0;
    std::vector<double> g = g0;
    orthogonalise_gradients(trees, p.data, 1.0, g, {});
    // alpha 1 with one tree: every leaf's mean gradient becomes the mean of
    // all rows.
    std::vector<double> sum(trees[0].values.size(), 0.0), count(trees[0].values.size(), 0.0);
    for (uint64_t i = 0; i < 400; ++i) {
        sum[find_leaf_binned(trees[0], p.data, i)] += g[i];
        count[find_leaf_binned(trees[0], p.data, i)] += 1.0;
    }
    for (std::size_t l = 0; l < sum.size(); ++l) {
        if (count[l] > 0) {
            EXPECT_NEAR(sum[l] / count[l], overall, 1e-9);
        }
    }
    // Two copies of the tree share alpha: each removes half of the leaf
    // means' distance from the overall mean, the second from what the first
    // left.
    std::vector<DecisionTree> two{trees[0], trees[0]};
    std::vector<double> g2 = g0;
    orthogonalise_gradients(two, p.data, 1.0, g2, {});
    for (uint64_t i = 0; i < 400; ++i) {
        const uint64_t l = find_leaf_binned(trees[0], p.data, i);
        double mean = 0.0, n = 0.0;
        for (uint64_t j = 0; j < 400; ++j)
            if (find_leaf_binned(trees[0], p.data, j) == l) mean += g0[j], n += 1.0;
        EXPECT_NEAR(g2[i], g0[i] - 0.75 * (mean / n - overall), 1e-9);
    }
    // A share past one would reverse each leaf's mean: one tree at alpha 2
    // removes it as alpha 1 does, and two trees share alpha 2 as 1 each.
    std::vector<double> g_one = p.g, g_two = p.g, g_pair = p.g, g_pair_one = p.g;
    orthogonalise_gradients(trees, p.data, 1.0, g_one, {});
    orthogonalise_gradients(trees, p.data, 2.0, g_two, {});
    EXPECT_EQ(g_two, g_one);
    std::vector<DecisionTree> pair{trees[0], trees[0]};
    orthogonalise_gradients(pair, p.data, 2.0, g_pair, {});
    orthogonalise_gradients(trees, p.data, 1.0, g_pair_one, {});
    orthogonalise_gradients(trees, p.data, 1.0, g_pair_one, {});
    EXPECT_EQ(g_pair, g_pair_one);
}

TEST(GradientShaping, OrthogonalisationByHessianRemovesEachLeafNewtonStep) {
    GradientProblem p = gradient_problem(400, 2, 0, 1.0, 1, 0.3, 0.1, 7);
    std::vector<DecisionTree> trees{depth_two_tree(p)};
    ASSERT_GE(trees[0].values.size(), 3u);
    std::vector<uint64_t> leaf(400);
    for (uint64_t i = 0; i < 400; ++i) leaf[i] = find_leaf_binned(trees[0], p.data, i);
    // Poisson-like rows: hessians (the means) over four orders, gradients
    // mean minus a count, so that a few rows hold most of the gradient.
    std::vector<double> h_poisson(400), g_poisson(400);
    for (uint64_t i = 0; i < 400; ++i) {
        h_poisson[i] = std::exp(4.0 * std::sin(0.37 * double(i)));
        g_poisson[i] = h_poisson[i] - std::floor(h_poisson[i] * (1.5 + std::cos(1.3 * double(i))));
    }
    struct Case {
        const char* name;
        std::vector<double> g, h;
    };
    const std::vector<Case> cases{{"unit hessians", p.g, std::vector<double>(400, 1.0)},
                                  {"poisson-like", g_poisson, h_poisson}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> g = c.g;
        orthogonalise_gradients(trees, p.data, 1.0, g, c.h);
        const std::size_t n_nodes = trees[0].values.size();
        std::vector<double> G(n_nodes, 0.0), H(n_nodes, 0.0), G0(n_nodes, 0.0);
        double total = 0.0, total_h = 0.0;
        for (uint64_t i = 0; i < 400; ++i) {
            G[leaf[i]] += g[i], H[leaf[i]] += c.h[i], G0[leaf[i]] += c.g[i];
            total += c.g[i], total_h += c.h[i];
        }
        // alpha 1 with one tree: every leaf's Newton step becomes that of
        // all rows, and each row gives back its own hessian's share.
        const double overall = total / total_h;
        for (std::size_t l = 0; l < n_nodes; ++l) {
            if (H[l] > 0.0) {
                EXPECT_NEAR(G[l] / H[l], overall, 1e-9 * (1.0 + std::abs(overall)));
            }
        }
        for (uint64_t i = 0; i < 400; ++i)
            EXPECT_NEAR(c.g[i] - g[i], c.h[i] * (G0[leaf[i]] / H[leaf[i]] - overall),
                        1e-9 * (1.0 + std::abs(c.g[i])));
        // With unit hessians the weighted form is the plain one, bit for bit.
        if (c.name == std::string("unit hessians")) {
            std::vector<double> plain = c.g;
            orthogonalise_gradients(trees, p.data, 1.0, plain, {});
            EXPECT_EQ(g, plain);
        } else {
            // The plain mean hands a row of small hessian a share of the
            // large counts: its Newton ratio moves by far more than any
            // leaf's step, where the weighted form moves it by its leaf's.
            std::vector<double> plain = c.g;
            orthogonalise_gradients(trees, p.data, 1.0, plain, {});
            double bound = 0.0, worst_plain = 0.0;
            for (std::size_t l = 0; l < n_nodes; ++l)
                if (H[l] > 0.0) bound = std::max(bound, std::abs(G0[l] / H[l] - overall));
            for (uint64_t i = 0; i < 400; ++i) {
                EXPECT_LE(std::abs(c.g[i] - g[i]) / c.h[i], bound * (1.0 + 1e-12));
                worst_plain = std::max(worst_plain, std::abs(c.g[i] - plain[i]) / c.h[i]);
            }
            EXPECT_GT(worst_plain, 10.0 * bound);
        }
    }
}

TEST(GradientShaping, ResidualFocusRowWeights) {
    struct Case {
        const char* hessian_mode;
        double max_scale, tau, z, wg, wh;
    };
    const double true_wh = 1.0 + (0.5 + 1.0 * 0.25);  // 1 + alpha (phi + z phi')
    const Case cases[] = {
        {"equal", 2.0, 0.0, 1.0, 1.5, 1.5},
        {"equal", 1.2, 0.0, 1.0, 1.2, 1.2},
        {"raw", 2.0, 0.0, 1.0, 1.5, 1.0},
        {"gradient_only", 2.0, 0.0, 1.0, 1.5, 1.0},
        {"true", 2.0, 0.0, 1.0, 1.5, true_wh},
        {"curvature", 2.0, 0.0, 1.0, 1.5, true_wh},
        {"something", 2.0, 0.0, 0.0, 1.0, 1.0},
        {"equal", 0.5, 0.0, 1.0, 1.0, 1.0},        // the maximum is at least 1
        {"equal", 8.0, 0.0, kNaN, 1.0 + 50.0 / 51.0, 1.0 + 50.0 / 51.0},
        {"equal", 2.0, 1.0, 1.0, 1.25, 1.25},      // redescending: phi tau / (tau + z)
    };
    for (const Case& c : cases) {
        ResidualFocusSettings s;
        s.alpha = 1.0;
        s.max_scale = c.max_scale;
        s.redescend_tau = c.tau;
        s.hessian_mode = c.hessian_mode;
        s.task_applies = true;
        const FocusWeights w = residual_focus_row_weights(s, c.z);
        EXPECT_DOUBLE_EQ(w.wg, c.wg) << c.hessian_mode << " " << c.z;
        EXPECT_DOUBLE_EQ(w.wh, c.wh) << c.hessian_mode << " " << c.z;
    }
}

TEST(GradientShaping, ResidualFocusScaleIsTheUpperMedianOfFiniteGradients) {
    ResidualFocusSettings s;
    s.alpha = 1.0;
    s.task_applies = true;
    // |g| sorted: 1, 2, 4, 8 (NaN skipped): upper median 4, so the row with
    // |g| 4 has z = 1 and wg = 1.5.
    std::vector<double> g{-4.0, 1.0, kNaN, 8.0, 2.0}, h(5, 1.0);
    residual_focus_weights(s, g, h);
    EXPECT_DOUBLE_EQ(g[0], -6.0);
    EXPECT_DOUBLE_EQ(h[0], 1.5);
    EXPECT_DOUBLE_EQ(g[1], 1.0 * (1.0 + 0.25 / 1.25));
    EXPECT_TRUE(std::isnan(g[2]));
    // A task outside regression and binary is left alone.
    s.task_applies = false;
    std::vector<double> g2{-4.0, 1.0}, h2(2, 1.0);
    residual_focus_weights(s, g2, h2);
    EXPECT_EQ(g2, (std::vector<double>{-4.0, 1.0}));
}

TEST(GradientShaping, SplitTargetsCopyOnlyWhenTheSearchSeesOtherTargets) {
    std::vector<double> g{-4.0, 1.0, 2.0}, h(3, 1.0), y{1.0, 0.0, 0.0};
    SplitTargetSettings s;
    SplitTargets t;
    t.form(s, g, h, y);
    EXPECT_EQ(t.grad().data(), g.data());  // the round's own vectors
    s.transform = true;
    s.criterion = "sign";
    t.form(s, g, h, y);
    EXPECT_EQ(std::vector<double>(t.grad().begin(), t.grad().end()), (std::vector<double>{-1.0, 1.0, 1.0}));
    EXPECT_EQ(std::vector<double>(t.hess().begin(), t.hess().end()), (std::vector<double>{1.0, 1.0, 1.0}));
    s.criterion = "unknown";
    t.form(s, g, h, y);
    EXPECT_EQ(t.grad().data(), g.data());
    s.criterion = "auc";
    s.auc_labels = true;
    t.form(s, g, h, y);
    EXPECT_DOUBLE_EQ(t.grad()[0], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(t.grad()[1], -1.0 / 3.0);
    // Split-only focus: copies focused, the round's vectors untouched.
    SplitTargetSettings f;
    f.focus.alpha = 1.0;
    f.focus.task_applies = true;
    f.focus.mode = "split";
    t.form(f, g, h, y);
    EXPECT_DOUBLE_EQ(t.grad()[2], 3.0);  // |g| 2 is the median: z 1, wg 1.5
    EXPECT_EQ(g[2], 2.0);
}

TEST(GradientShaping, BaggingWeights) {
    EXPECT_NEAR(bagging_weight(0, 1.0), 690.7755, 1e-3);  // u = 0 takes ln(1e-300)
    EXPECT_NEAR(bagging_weight(0, 2.0), 2.0 * 690.7755, 2e-3);
    EXPECT_EQ(bagging_weight(~uint64_t(0), 1.0), 0.001);  // u near 1: the floor
    const uint64_t half = uint64_t(1) << 63;              // u = 0.5
    EXPECT_DOUBLE_EQ(bagging_weight(half, 1.0), std::log(2.0));
    // A row drawn twice carries the product of its weights.
    platform::Rng rng(7), copy(7);
    std::vector<double> g{1.0, 1.0}, h{2.0, 2.0};
    const std::vector<uint32_t> rows{1, 1};
    apply_bagging_weights(0.5, rng, rows, g, h);
    const double w = bagging_weight(copy.next_u64(), 0.5) * bagging_weight(copy.next_u64(), 0.5);
    EXPECT_EQ(g[0], 1.0);
    EXPECT_DOUBLE_EQ(g[1], w);
    EXPECT_DOUBLE_EQ(h[1], 2.0 * w);
    // A second pair of vectors takes the same draws, and the draws are the
    // ones a call without it makes.
    platform::Rng one(9), both(9);
    std::vector<double> g1{1.0, 3.0, 5.0}, h1{1.0, 1.0, 1.0};
    std::vector<double> g2{1.0, 3.0, 5.0}, h2{1.0, 1.0, 1.0}, g3{2.0, -1.0, 4.0}, h3{0.5, 0.5, 0.5};
    const std::vector<uint32_t> picked{0, 2};
    apply_bagging_weights(1.0, one, picked, g1, h1);
    apply_bagging_weights(1.0, both, picked, g2, h2, g3, h3);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(h1, h2);
    for (uint32_t r : {0u, 2u}) {
        EXPECT_DOUBLE_EQ(g3[r], (r == 0 ? 2.0 : 4.0) * h1[r]) << r;
        EXPECT_DOUBLE_EQ(h3[r], 0.5 * h1[r]) << r;
    }
    EXPECT_EQ(g3[1], -1.0);  // not drawn
    EXPECT_EQ(one.next_u64(), both.next_u64());
}

TEST(GradientShaping, ShapesNothingOnlyWithEveryStepOff) {
    // A NaN or non-positive strength switches a step off; the focus, which
    // runs after DART, does not count.
    struct Case {
        double momentum, adam_beta2, ortho_alpha, clip;
        bool nothing;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0, 0.0, true},    {kNaN, kNaN, kNaN, kNaN, true}, {-1.0, -1.0, -1.0, -1.0, true},
        {0.3, 0.0, 0.0, 0.0, false},   {0.0, 0.9, 0.0, 0.0, false},    {0.0, 0.0, 0.5, 0.0, false},
        {0.0, 0.0, 0.0, 1e50, false},
    };
    for (const Case& c : cases) {
        GradientShapingSettings s;
        s.momentum = c.momentum;
        s.adam_beta2 = c.adam_beta2;
        s.ortho_alpha = c.ortho_alpha;
        s.clip = c.clip;
        s.focus.alpha = 1.0;
        EXPECT_EQ(GradientShaping(s, 4).shapes_nothing(), c.nothing)
            << c.momentum << " " << c.adam_beta2 << " " << c.ortho_alpha << " " << c.clip;
    }
}
