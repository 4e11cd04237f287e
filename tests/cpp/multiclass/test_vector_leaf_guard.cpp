#include "multiclass/vector_leaf_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "multiclass/multiclass_fixtures.hpp"

namespace {

// Eight rows, two classes; a stump at bin 3 sends rows 0-3 left (node 1),
// rows 4-7 right (node 2). Class 1 is nearly ruled out on the left rows,
// whose labels are half class 1: its Newton step there is huge. On the
// right the probabilities are even and the step is small.
const std::vector<uint16_t> kBins = {0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<double> kLabels = {1, 0, 1, 0, 1, 0, 1, 1};
const std::vector<double> kProbs = {0.9999, 1e-4, 0.9999, 1e-4, 0.9999, 1e-4, 0.9999, 1e-4,
                                    0.5,    0.5,  0.5,    0.5,  0.5,    0.5,  0.5,    0.5};
constexpr double kStep = 0.2;  // learning rate, one tree per round

// The softmax loss of the rows of `leaf` (rows lo..hi-1) after class 1
// moves by m.
double leaf_loss(uint64_t lo, uint64_t hi, double m) {
    double loss = 0.0;
    for (uint64_t r = lo; r < hi; ++r) {
        const double z0 = std::log(kProbs[2 * r]), z1 = std::log(kProbs[2 * r + 1]) + m;
        const double lse = std::log(std::exp(z0) + std::exp(z1));
        loss += lse - (kLabels[r] == 1.0 ? z1 : z0);
    }
    return loss;
}

}  // namespace

TEST(ClassStepGuard, HalvesAnOvershootingStepAndLeavesADescentAlone) {
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    const korvane::ClassStepRound round{d, kProbs, kLabels, korvane::ClassTargets{2, 0.0, {}}, 1.0};
    std::vector<double> outputs(8);
    const std::vector<uint32_t> leaf_of = {1, 1, 1, 1, 2, 2, 2, 2};  // the stump's leaves
    const std::vector<uint32_t> sample = {0, 1, 2, 3, 4, 5, 6, 7};

    // Left: a step of 0.2 x 150 = 30 takes class 1 from 1e-4 to nearly 1 on
    // rows whose labels are half class 0, far past the leaf's optimum
    // (about 9.2): the leaf's loss rises.
    const double big = 150.0, small = 0.4;
    korvane::DecisionTree tree = korvane::testing::stump(3, big, small);
    const std::vector<double> f = korvane::guard_class_step(round, 1, tree, sample, kStep, outputs, leaf_of);
    ASSERT_EQ(f.size(), tree.values.size());
    EXPECT_EQ(f[2], 1.0);
    EXPECT_EQ(tree.values[2], small);  // untouched, bit for bit
    EXPECT_LT(f[1], 1.0);
    EXPECT_GT(f[1], 0.0);
    EXPECT_DOUBLE_EQ(tree.values[1], big * f[1]);
    // The first halving that no longer raises the loss: one halving fewer did.
    EXPECT_LE(leaf_loss(0, 4, kStep * tree.values[1]), leaf_loss(0, 4, 0.0));
    EXPECT_GT(leaf_loss(0, 4, kStep * 2.0 * tree.values[1]), leaf_loss(0, 4, 0.0));
    EXPECT_GT(leaf_loss(0, 4, kStep * big), leaf_loss(0, 4, 0.0));

    // Steps that lower their leaves' losses come back as they were, with no
    // factors at all.
    korvane::DecisionTree calm = korvane::testing::stump(3, 2.0, small);
    const korvane::DecisionTree before = calm;
    EXPECT_TRUE(korvane::guard_class_step(round, 1, calm, sample, kStep, outputs, leaf_of).empty());
    EXPECT_EQ(calm.values, before.values);
}

TEST(ClassStepGuard, CountsTheStructureShareAndTheTemperature) {
    // The same tree stands for a step twice as large when it is one of two
    // trees of the round (its values carry the 1/2), and for half the step
    // under a softmax temperature of 2.
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    std::vector<double> outputs(8);
    const std::vector<uint32_t> leaf_of = {1, 1, 1, 1, 2, 2, 2, 2};  // the stump's leaves
    const std::vector<uint32_t> sample = {0, 1, 2, 3, 4, 5, 6, 7};
    auto factor = [&](double step, double temperature) {
        const korvane::ClassStepRound round{d, kProbs, kLabels, korvane::ClassTargets{2, 0.0, {}}, temperature};
        korvane::DecisionTree tree = korvane::testing::stump(3, 150.0, 0.0);
        const std::vector<double> f = korvane::guard_class_step(round, 1, tree, sample, step, outputs, leaf_of);
        return f.empty() ? 1.0 : f[1];
    };
    EXPECT_DOUBLE_EQ(factor(2.0 * kStep, 1.0), 0.5 * factor(kStep, 1.0));
    EXPECT_DOUBLE_EQ(factor(kStep, 2.0), factor(0.5 * kStep, 1.0));
}

TEST(ClassStepGuard, ShrinksExactlyTheStepsThatRaiseTheLoss) {
    // A leaf's sums bound its loss change and spare most leaves a row-by-row
    // look; the bound must never spare a step that raises the loss. The left
    // leaf mixes rows of class 1 near certainty with rows where class 1 is
    // nearly ruled out, or holds a single kind; steps of both signs, small
    // and large.
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 8);
    std::vector<double> outputs(8);
    const std::vector<uint32_t> leaf_of = {1, 1, 1, 1, 2, 2, 2, 2};  // the stump's leaves
    const std::vector<uint32_t> sample = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::vector<double>> left_p1 = {
        {0.97, 0.95, 1e-3, 2e-4}, {0.6, 0.3, 0.2, 0.01}, {1e-4, 2e-4, 1e-3, 1e-6}, {0.999, 0.99, 0.98, 0.9}};
    const std::vector<std::vector<double>> left_labels = {{1, 1, 0, 0}, {1, 0, 1, 0}, {0, 0, 1, 0}, {1, 1, 1, 0}};
    for (std::size_t k = 0; k < left_p1.size(); ++k) {
        std::vector<double> probs = kProbs, labels = kLabels;
        for (std::size_t r = 0; r < 4; ++r) {
            probs[2 * r] = 1.0 - left_p1[k][r];
            probs[2 * r + 1] = left_p1[k][r];
            labels[r] = left_labels[k][r];
        }
        const korvane::ClassStepRound round{d, probs, labels, korvane::ClassTargets{2, 0.0, {}}, 1.0};
        auto change = [&](double m) {
            double c = 0.0;
            for (std::size_t r = 0; r < 4; ++r) {
                const double z0 = std::log(probs[2 * r]), z1 = std::log(probs[2 * r + 1]);
                const double before = std::log(std::exp(z0) + std::exp(z1)) - (labels[r] == 1.0 ? z1 : z0);
                const double after =
                    std::log(std::exp(z0) + std::exp(z1 + m)) - (labels[r] == 1.0 ? z1 + m : z0);
                c += after - before;
            }
            return c;
        };
        for (double v = -80.0; v <= 80.0; v += 0.25) {
            const double rise = change(kStep * v);
            if (std::fabs(rise) < 1e-6) continue;  // rounding decides at the root
            korvane::DecisionTree tree = korvane::testing::stump(3, v, 0.0);
            const std::vector<double> f = korvane::guard_class_step(round, 1, tree, sample, kStep, outputs, leaf_of);
            EXPECT_EQ(!f.empty() && f[1] < 1.0, rise > 0.0) << "case " << k << ", value " << v;
        }
    }
}
