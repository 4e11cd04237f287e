/*
 * Checks the path from raw labels to per-class gradients. Labels are truncated to class numbers
 * and the largest one sets the class count K, which then decides how much memory a fit needs and
 * whether it is refused. Margins go through a softmax into row-major probabilities, and from
 * these, the labels and the class weights come the gradient and hessian of one class at a time.
 * Saturated counts, NaN input and out-of-range labels are covered along the way.
 */
#include "multiclass/class_gradients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "multiclass/class_labels.hpp"
#include "tree/decision_tree.hpp"

using korvane::ClassTargets;

// The count is the largest truncated label plus one, and at least 1. NaN and negative labels fall
// to class 0, so {2.2, -4.0, NaN} still gives 3. A label too large for the integer type saturates
// the count instead of wrapping.
TEST(ClassLabels, ClassOfALabelAndTheCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(korvane::class_count(std::vector<double>{0.0, 2.0}), 3u);
    EXPECT_EQ(korvane::class_count(std::vector<double>{1.9}), 2u);
    EXPECT_EQ(korvane::class_count(std::vector<double>{2.2, -4.0, nan}), 3u);
    EXPECT_EQ(korvane::class_count(std::vector<double>{nan, -1.0}), 1u);
    EXPECT_EQ(korvane::class_count(std::vector<double>{}), 1u);
    EXPECT_EQ(korvane::class_count(std::vector<double>{1e300}), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(korvane::class_of_label(1.9), 1u);
    EXPECT_EQ(korvane::class_of_label(-0.5), 0u);
}

TEST(ClassLabels, MatricesThatCannotExistFailAsMemory) {
    EXPECT_EQ(korvane::checked_matrix_entries(1000, 7), 7000u);
    EXPECT_EQ(korvane::checked_matrix_entries(0, 7), 0u);
    EXPECT_THROW(korvane::checked_matrix_entries(2, std::numeric_limits<uint64_t>::max()), std::bad_alloc);
    // 2^40 * 2^30 is 2^70, which wraps to exactly 0 in 64 bits; unchecked, it would look like an
    // empty matrix.
    EXPECT_THROW(korvane::checked_matrix_entries(uint64_t(1) << 40, uint64_t(1) << 30), std::bad_alloc);
}

TEST(ClassLabels, RoomForTheClassScoresIsCheckedWithTheLargestLabel) {
    korvane::KorvaneModel m;
    // Returns the refusal's message, or an empty string when the fit is accepted. Other exception
    // types pass through and fail the test.
    const auto error = [&](std::vector<double> labels, uint64_t eval_n, uint64_t memory) -> std::string {
        try {
            korvane::check_multiclass_room(m, labels, {labels.size(), eval_n, false, false}, memory);
        } catch (const std::length_error& e) {
            return e.what();
        }
        return "";
    };
    // (2 x 2 training + 10 evaluation rows) x 5 classes x 8 bytes, and a
    // round's 5 trees held twice.
    const uint64_t need = (2 * 2 + 10) * 5 * 8 + 5 * 2 * sizeof(korvane::DecisionTree);
    EXPECT_EQ(korvane::multiclass_fit_bytes(m, {2, 10, false, false}, 5), need);
    // The bound is inclusive: exactly `need` bytes pass and one byte less is refused.
    EXPECT_EQ(error({0.0, 4.0}, 10, need), "");
    EXPECT_EQ(error({0.0, 4.0}, 10, need - 1),
              "multiclass label 4.0 at row 1 implies 5 classes, whose 12 rows of class scores cannot be held in memory");
    // With two equal largest labels, the message names the first of them, row 1.
    EXPECT_EQ(error({3.0, 1e12, 1e12, 2.5}, 0, uint64_t(1) << 40),
              "multiclass label 1e+12 at row 1 implies 1000000000001 classes, whose 4 rows of class "
              "scores cannot be held in memory");
    // Class count and byte total both saturate here, so the memory bound is set one below the
    // maximum to make the total exceed it.
    EXPECT_EQ(error({0.0, 1e300}, 0, std::numeric_limits<uint64_t>::max() - 1),
              "multiclass label 1e+300 at row 1 implies more than 2^64 - 1 classes, whose 2 rows of class scores "
              "cannot be held in memory");
    // What the process may hold is the default bound.
    EXPECT_THROW(korvane::check_multiclass_room(m, std::vector<double>{1e15}, {1, 0, false, false}), std::length_error);
    EXPECT_NO_THROW(korvane::check_multiclass_room(m, std::vector<double>{0.0, 4.0}, {2, 10, false, false}));
}

TEST(ClassLabels, FitBytesCountEveryClassMatrixTheSettingsKeep) {
    // 100 training and 10 evaluation rows, 7 classes: the bytes beyond one
    // round's trees, in n x K and eval_n x K matrices.
    struct Case {
        const char* name;
        void (*set)(korvane::KorvaneModel&);
        bool init, eval_init;
        // `train` and `eval` count matrices of n x K and eval_n x K doubles. Trees are counted per
        // class, then multiplied by the copies held at once.
        uint64_t train, eval, trees_per_class, tree_copies;
        bool square;
    };
    // Settings do not simply add up: refinement raises the training matrices from 2 to 4 on its
    // own, yet leaves the 6 of a multi-output fit unchanged. Pair rounds count no trees here.
    const Case cases[] = {
        {"plain", [](korvane::KorvaneModel&) {}, false, false, 2, 1, 1, 2, false},
        {"starting margins", [](korvane::KorvaneModel&) {}, true, true, 3, 2, 1, 2, false},
        {"two trees a class", [](korvane::KorvaneModel& m) { m.n_trees_per_round = 2; }, false, false, 2, 1, 2, 2, false},
        {"refinement", [](korvane::KorvaneModel& m) { m.n_refine = 1; }, false, false, 4, 1, 1, 2, false},
        {"leaf splits", [](korvane::KorvaneModel& m) { m.n_leaf_splits = 2; }, false, false, 4, 1, 1, 2, false},
        {"fold tracks", [](korvane::KorvaneModel& m) { m.fold_ordered = 4; }, false, false, 8, 1, 1, 2, false},
        {"pair rounds", [](korvane::KorvaneModel& m) { m.multiclass_pair_sequence = true; }, false, false, 2, 1, 0, 0,
         false},
        {"multi-output", [](korvane::KorvaneModel& m) { m.multi_output_tree = true; }, false, false, 6, 1, 1, 1, false},
        {"multi-output refined",
         [](korvane::KorvaneModel& m) {
             m.multi_output_tree = true;
             m.n_refine = 1;
         },
         false, false, 6, 1, 1, 1, false},
        {"coupled leaves",
         [](korvane::KorvaneModel& m) {
             m.multi_output_tree = true;
             m.multiclass_coupled_leaves = true;
         },
         false, false, 6, 1, 1, 1, true},
        {"ordered buckets",
         [](korvane::KorvaneModel& m) {
             m.multi_output_tree = true;
             m.ordered_boost = true;
             m.ordered_n_buckets = 4;
         },
         false, false, 2 + 2 + 5 + 5, 1, 4, 2, false},
    };
    const uint64_t k = 7, tree = sizeof(korvane::DecisionTree);
    for (const Case& c : cases) {
        korvane::KorvaneModel m;
        c.set(m);
        // The plain case gives (2 * 100 + 10) * 7 * 8 = 11760 bytes plus 14 trees. Coupled leaves
        // add one K x K matrix, 392 bytes.
        const uint64_t expected = (c.train * 100 + c.eval * 10) * k * 8 + c.trees_per_class * k * c.tree_copies * tree +
                                  (c.square ? k * k * 8 : 0);
        EXPECT_EQ(korvane::multiclass_fit_bytes(m, {100, 10, c.init, c.eval_init}, k), expected) << c.name;
    }
    korvane::KorvaneModel m;
    // Starting margins for an evaluation set without rows add nothing.
    EXPECT_EQ(korvane::multiclass_fit_bytes(m, {100, 0, false, true}, k), 2 * 100 * k * 8 + k * 2 * tree);
    // An impossible class count must saturate, since a wrapped total could pass the memory check.
    EXPECT_EQ(korvane::multiclass_fit_bytes(m, {100, 10, false, false}, std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());
}

TEST(ClassGradients, TargetsWeightsAndFloors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        uint64_t k;
        double smooth;
        std::vector<double> weights;
        std::vector<double> probs;  // one row
        double label;
        uint64_t c;
        double g, h;
    };
    // The expected pairs follow g = w * (p - t) and h = w * p * (1 - p), with h floored at 1e-16.
    // For the negative weight, g = -2 * (0.5 - 1) = 1, while h would be -0.5 and is floored. Label
    // 9 belongs to none of the three classes, so class 0 gets target 0 and weight 1 instead of 5.
    const Case cases[] = {
        {"true class", 3, 0.0, {}, {0.2, 0.5, 0.3}, 1.0, 1, 0.5 - 1.0, 0.25},
        {"other class", 3, 0.0, {}, {0.2, 0.5, 0.3}, 1.0, 2, 0.3, 0.21},
        // Smoothing 0.1 with K = 4: the true class's target is 0.9 + 0.025.
        {"smoothed true class", 4, 0.1, {}, {0.4, 0.2, 0.2, 0.2}, 0.0, 0, 0.4 - 0.925, 0.24},
        {"smoothed other class", 4, 0.1, {}, {0.4, 0.2, 0.2, 0.2}, 0.0, 3, 0.2 - 0.025, 0.16},
        {"NaN smoothing counts as 0", 3, nan, {}, {0.2, 0.5, 0.3}, 1.0, 1, -0.5, 0.25},
        {"class weight", 3, 0.0, {1.0, 3.0, 1.0}, {0.2, 0.5, 0.3}, 1.0, 1, 3.0 * -0.5, 0.75},
        {"K - 1 weights are ignored", 3, 0.0, {1.0, 3.0}, {0.2, 0.5, 0.3}, 1.0, 1, -0.5, 0.25},
        {"negative weight floors the hessian", 3, 0.0, {1.0, -2.0, 1.0}, {0.2, 0.5, 0.3}, 1.0, 1, 1.0, 1e-16},
        {"NaN label is class 0", 3, 0.0, {}, {0.2, 0.5, 0.3}, nan, 0, 0.2 - 1.0, 0.16},
        {"label past K has weight 1", 3, 0.0, {5.0, 5.0, 5.0}, {0.2, 0.5, 0.3}, 9.0, 0, 0.2, 0.16},
    };
    for (const Case& c : cases) {
        ClassTargets t{c.k, c.smooth, c.weights};
        std::vector<double> g(1), h(1);
        korvane::class_gradients(t, c.probs, std::vector<double>{c.label}, c.c, g, h);
        EXPECT_NEAR(g[0], c.g, 1e-15) << c.name;
        EXPECT_NEAR(h[0], c.h, 1e-15) << c.name;
    }
}

// The gradient passes NaN on, but the hessian's floor has to catch it. That depends on how the
// floor is written: std::max(h, 1e-16) returns a NaN h, while std::max(1e-16, h) returns the
// floor.
TEST(ClassGradients, AllNaNMarginsGiveNaNGradientsAndFlooredHessians) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> margins = {nan, nan, nan}, probs(3);
    korvane::softmax_rows(margins, probs, 1, 3);
    for (double p : probs) EXPECT_TRUE(std::isnan(p));
    std::vector<double> g(1), h(1);
    korvane::class_gradients(ClassTargets{3, 0.0, {}}, probs, std::vector<double>{1.0}, 1, g, h);
    EXPECT_TRUE(std::isnan(g[0]));
    EXPECT_EQ(h[0], 1e-16);
}

TEST(ClassGradients, TemperedSoftmax) {
    // Temperature 2 halves the margin ln 4 to ln 2, so the odds are 1 to 2; untempered they would
    // be 1 to 4.
    std::vector<double> margins = {0.0, std::log(4.0)}, p(2), plain(2);
    korvane::softmax_rows_tempered(margins, p, 1, 2, 2.0);
    EXPECT_NEAR(p[0], 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(p[1], 2.0 / 3.0, 1e-15);
    // Within 1e-9 of 1 the plain form is used, bit for bit.
    korvane::softmax_rows_tempered(margins, p, 1, 2, 1.0 + 1e-10);
    korvane::softmax_rows(margins, plain, 1, 2);
    EXPECT_EQ(p, plain);
}

TEST(ClassGradients, ParallelRowsMatchTheSerialOnes) {
    // Enough rows for the chunked path; each row is computed alone, so a
    // 1-row call reproduces every entry.
    const uint64_t n = 10000, k = 4;
    std::vector<double> probs(n * k), labels(n), g(n), h(n);
    // The rows need not sum to 1, because both calls read the same numbers.
    for (uint64_t i = 0; i < n * k; ++i) probs[i] = double((i * 7919) % 1000) / 1000.0;
    // Label 4 lies past K = 4, so the unweighted case is exercised too. The step of 997 below
    // reaches all five labels.
    for (uint64_t i = 0; i < n; ++i) labels[i] = double(i % 5);
    const std::vector<double> weights = {1.0, 2.0, 0.5, 3.0};
    ClassTargets t{k, 0.05, weights};
    korvane::class_gradients(t, probs, labels, 2, g, h);
    for (uint64_t i = 0; i < n; i += 997) {
        std::vector<double> g1(1), h1(1);
        korvane::class_gradients(t, std::span<const double>(probs).subspan(i * k, k),
                                 std::span<const double>(labels).subspan(i, 1), 2, g1, h1);
        EXPECT_EQ(g[i], g1[0]);
        EXPECT_EQ(h[i], h1[0]);
    }
}
