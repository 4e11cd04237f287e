#include "multiclass/pair_gradients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using korvane::ClassPair;

TEST(PairGradients, ConfusedPairChoice) {
    struct Case {
        const char* what;
        std::vector<double> probs, labels;
        uint64_t k;
        uint64_t a, b;
    };
    const Case cases[] = {
        // Rows of class 0 give 0.4 to class 1, rows of class 1 give 0.4 to
        // class 2: (0, 1) and (1, 2) score 0.4 each; the first wins.
        {"ties keep the first pair",
         {0.6, 0.4, 0.0, 0.0, 0.6, 0.4, 0.0, 0.0, 1.0}, {0, 1, 2}, 3, 0, 1},
        {"the larger score wins",
         {0.6, 0.1, 0.3, 0.0, 0.6, 0.4, 0.0, 0.0, 1.0}, {0, 1, 2}, 3, 1, 2},
        // Class 1 has no rows: its count 1e-12 counts as 1, so the 0.9
        // class 0 row gives it scores 0.9 against 0.1 for (0, 2).
        {"a class without rows counts 1",
         {0.0, 0.9, 0.1, 0.1, 0.0, 0.9}, {0, 2}, 3, 0, 1},
        {"two classes", {0.5, 0.5}, {1}, 2, 0, 1},
        {"labels past K count nowhere", {0.1, 0.2, 0.7, 0.1, 0.2, 0.7}, {5, 2}, 3, 1, 2},
    };
    for (const Case& c : cases) {
        const ClassPair p = korvane::confused_pair(c.probs, c.labels, c.k);
        EXPECT_EQ(p.a, c.a) << c.what;
        EXPECT_EQ(p.b, c.b) << c.what;
    }
    EXPECT_THROW(korvane::confused_pair(std::vector<double>{1.0}, std::vector<double>{0.0}, 1), std::out_of_range);
}

TEST(PairGradients, GradientsOfTheMarginDifference) {
    // Three rows of K = 3 probabilities with labels 0, 2, 1; pair (0, 2).
    const std::vector<double> probs = {0.5, 0.3, 0.2, 0.1, 0.1, 0.8, 0.0, 1.0, 0.0};
    const std::vector<double> labels = {0, 2, 1}, weights = {2.0, 1.0, 3.0};
    struct Case {
        const char* what;
        double smooth;
        std::vector<double> weights;
    };
    const Case cases[] = {{"plain", 0.0, {}}, {"smoothed and weighted", 0.3, weights}};
    for (const Case& c : cases) {
        const korvane::ClassTargets t{3, c.smooth, c.weights};
        std::vector<double> g(3), h(3);
        korvane::pair_gradients(t, probs, labels, {0, 2}, g, h);
        for (int i = 0; i < 3; ++i) {
            const int y = int(labels[i]);
            const double w = c.weights.empty() ? 1.0 : c.weights[y];
            const double ta = (1 - c.smooth) * (y == 0) + c.smooth / 3, tb = (1 - c.smooth) * (y == 2) + c.smooth / 3;
            const double pa = probs[i * 3], pb = probs[i * 3 + 2];
            EXPECT_DOUBLE_EQ(g[i], w * (pa - ta) - w * (pb - tb)) << c.what << " row " << i;
            const double hh = w * ((pa + pb) - (pa - pb) * (pa - pb));
            // Row 2 gives both classes 0: its hessian floors at 1e-16.
            EXPECT_DOUBLE_EQ(h[i], i == 2 ? 1e-16 : hh) << c.what << " row " << i;
        }
    }
    // A NaN probability floors the hessian too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> g(1), h(1);
    korvane::pair_gradients({2, 0.0, {}}, std::vector<double>{nan, nan}, std::vector<double>{0}, {0, 1}, g, h);
    EXPECT_TRUE(std::isnan(g[0]));
    EXPECT_EQ(h[0], 1e-16);
}
