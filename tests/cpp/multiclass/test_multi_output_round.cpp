/*
 * Trains small three-class models through train_multiclass with multi-output trees and checks what
 * the rounds leave in the model. The main test rebuilds one round by hand: it routes the rows
 * through the trained trees, recomputes each leaf from gradient sums and carries the blended
 * gradients from tree to tree. The others cover a round without structures and independence from
 * the thread count.
 */
#include "multiclass/multi_output_round.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/binning.hpp"
#include "multiclass/train_multiclass.hpp"
#include "multiclass_fixtures.hpp"
#include "platform/parallel.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {
namespace {

using Problem = testing::ClassProblem;

Problem make_problem(uint64_t n, uint64_t seed) {
    return testing::normal_class_problem(n, 3, seed, [](std::span<const double> x, auto noise) {
        // The third feature does not enter the label and is pure distraction. Without noise, x =
        // (1, 0) gives s = 1 and class 2, while x = (0, 1) gives s = -0.7 and class 0.
        const double s = x[0] - 0.7 * x[1] + 0.5 * noise();
        return s < -0.5 ? 0.0 : (s < 0.5 ? 1.0 : 2.0);
    });
}

KorvaneModel multi_output_model(uint64_t trees_per_round) {
    KorvaneModel m;
    m.task = "multiclass";
    m.multi_output_tree = true;
    m.max_depth = 3;
    m.lambda_reg = 1.0;
    m.n_trees_per_round = trees_per_round;
    return m;
}

// Fills m in place and returns the binned data, which a test needs to route rows through the trees
// by the same bins they were trained on.
BinnedData train(KorvaneModel& m, const Problem& p, uint64_t rounds) {
    BinnedData d = binned_data_new(p.x, p.n, p.f, 16, {}, 0);
    train_multiclass(m, d, p.y, p.n, d.n_features, rounds, nullptr, std::nullopt, std::nullopt);
    return d;
}

// Round 0 from zero margins: p = 1/K; class c's gradient p - [y = c], hessian p (1 - p).
struct Round0 {
    std::vector<double> g, h;  // class-major
    uint64_t n, k;
    Round0(const Problem& p, uint64_t k) : g(k * p.n), h(k * p.n), n(p.n), k(k) {
        for (uint64_t c = 0; c < k; ++c)
            for (uint64_t i = 0; i < p.n; ++i) {
                // With three classes a row has gradient 1/3 - 1 = -2/3 in its own class and 1/3 in
                // the other two; the hessian is 2/9 throughout.
                g[c * n + i] = 1.0 / double(k) - (uint64_t(p.y[i]) == c ? 1.0 : 0.0);
                h[c * n + i] = (1.0 / double(k)) * (1.0 - 1.0 / double(k));
            }
    }
};

// With T = 3 class c's tree of structure j + 1 is refitted on its vectors
// blended (weight ncl) with those at the margins its trees of structures
// 0..j left (the leave-one-out values they added); the blend compounds
// from tree to tree, and the structures stay those of ncl = 0.
TEST(MultiOutputRound, NegativeCorrelationBlendsTowardTheMarginsOfTheEarlierTrees) {
    const Problem p = make_problem(300, 2);
    KorvaneModel plain = multi_output_model(3), blended = multi_output_model(3);
    // s shares the round among its three trees: each leaf value is scaled by 1/3.
    const double ncl = 0.6, s = 1.0 / 3.0, lr = blended.learning_rate;
    blended.ncl_lambda = ncl;
    train(plain, p, 1);
    const BinnedData d = train(blended, p, 1);
    const uint64_t K = blended.n_classes;
    ASSERT_EQ(K, 3u);
    ASSERT_EQ(blended.trees.size(), 9u);
    const Round0 r0(p, K);
    const double p0 = 1.0 / double(K);
    for (uint64_t c = 0; c < K; ++c) {
        // Each class starts again from the round's first gradients, because the blending runs only
        // along that class's own trees.
        std::vector<double> g(r0.g.begin() + c * p.n, r0.g.begin() + (c + 1) * p.n);
        std::vector<double> h(r0.h.begin() + c * p.n, r0.h.begin() + (c + 1) * p.n);
        std::vector<double> moved(p.n, 0.0);
        for (uint64_t j = 0; j < 3; ++j) {
            // Trees are stored class by class, so class c owns entries 3c to 3c + 2, one for each
            // structure.
            const DecisionTree& tree = blended.trees[c * 3 + j];
            EXPECT_EQ(tree.split_features, plain.trees[c * 3 + j].split_features);
            EXPECT_EQ(tree.split_bins, plain.trees[c * 3 + j].split_bins);
            const uint64_t nodes = tree.values.size();
            std::vector<double> G(nodes, 0.0), H(nodes, 0.0), C(nodes, 0.0);
            std::vector<uint64_t> leaf(p.n);
            for (uint64_t i = 0; i < p.n; ++i) {
                leaf[i] = find_leaf_binned(tree, d, i);
                G[leaf[i]] += g[i];
                H[leaf[i]] += h[i];
                C[leaf[i]] += 1.0;
            }
            for (uint64_t v = 0; v < nodes; ++v) {
                // Inner nodes and leaves that no row reaches have no sums to compare.
                if (tree.split_features[v] != LEAF_FEATURE || C[v] == 0.0) continue;
                // Small leaves get a stronger penalty: lambda 1 is multiplied by 10 / C below ten
                // rows, so 4 rows give 2.5, and from ten rows on it stays 1.
                const double want = s * -G[v] / (H[v] + 1.0 * std::max(10.0 / C[v], 1.0));
                EXPECT_NEAR(tree.values[v], want, 1e-12) << c << " " << j << " " << v;
            }
            // The margins the tree left: every row is sampled, so leave-one-out.
            for (uint64_t i = 0; i < p.n; ++i) {
                const uint64_t v = leaf[i];
                // The row's own gradient and hessian are taken out of the leaf sums, with plain
                // lambda. A leaf of one row would have nothing left, so its stored value is used,
                // which already contains s.
                moved[i] += lr * (C[v] >= 2.0 ? -(G[v] - g[i]) / (1.0 + H[v] - h[i]) * s : tree.values[v]);
            }
            for (uint64_t i = 0; i < p.n; ++i) {
                // Softmax probability when only class c's margin has moved: the other classes keep
                // their share 1 - p0. At moved = 0 this returns p0.
                const double e = p0 * std::exp(moved[i]), q = e / (e + 1.0 - p0);
                const double y = uint64_t(p.y[i]) == c ? 1.0 : 0.0;
                // Overwrites g, so the next tree blends what is already blended. This has to come
                // after the leaf check and the margin update, which need the vectors this tree was
                // fitted on.
                g[i] = (1.0 - ncl) * g[i] + ncl * (q - y);
                h[i] = (1.0 - ncl) * h[i] + ncl * std::max(q * (1.0 - q), 1e-16);
            }
        }
    }
}

TEST(MultiOutputRound, NoStructuresNoTrees) {
    const Problem p = make_problem(60, 3);
    KorvaneModel m = multi_output_model(0);
    train(m, p, 2);
    EXPECT_TRUE(m.trees.empty());
    // The count per class stays at 1, not 0, even though no tree was added.
    EXPECT_EQ(m.multiclass_trees_per_class, 1u);
}

// The one-round probability-averaging mode grows its structures as parallel
// jobs; one thread gives the same model.
TEST(MultiOutputRound, ProbabilityAveragingJobsDoNotDependOnThreads) {
    const Problem p = make_problem(2000, 4);
    auto fit = [&](std::size_t threads) {
        KorvaneModel m = multi_output_model(4);
        m.prob_avg = true;
        m.extra_trees = true;
        m.subsample_rate = 0.8;
        // Must be in place before training starts; it sets the thread count until fit returns.
        platform::PoolScope pool(threads);
        train(m, p, 1);
        return m;
    };
    const KorvaneModel one = fit(1), many = fit(8);
    // Four structures for each of three classes.
    ASSERT_EQ(one.trees.size(), 12u);
    for (std::size_t i = 0; i < one.trees.size(); ++i) {
        EXPECT_EQ(one.trees[i].split_features, many.trees[i].split_features);
        EXPECT_EQ(one.trees[i].values, many.trees[i].values);
    }
    // Every value is a smoothed class share.
    for (const DecisionTree& t : one.trees)
        for (double v : t.values) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
}

}  // namespace
}  // namespace korvane
