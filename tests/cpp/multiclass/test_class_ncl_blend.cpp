/*
 * Checks a blend of one class's gradients with fresh ones computed as if that class's margin had
 * moved by a per-row delta. The moved probability comes from the old one in closed form, so the
 * first test compares it with a full softmax over the moved margins. The second test builds the
 * blend on top of it.
 */
#include "multiclass/class_ncl_blend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "boost/eval_metrics.hpp"

using korvane::ClassTargets;

TEST(ClassNclBlend, ShiftedProbabilityIsTheSoftmaxOfTheMovedMargin) {
    struct Case {
        std::vector<double> margins;
        uint64_t c;
        double delta, temperature;
    };
    const std::vector<Case> cases = {
        {{0.0, 1.0, -0.5}, 0, 2.0, 1.0},
        {{0.0, 1.0, -0.5}, 1, -3.0, 1.0},
        {{0.3, -2.0, 4.0}, 2, 1.5, 2.0},
        {{0.3, -2.0, 4.0}, 0, -0.7, 0.5},
        {{5.0, -5.0}, 1, 0.0, 1.0},
        {{1.0, 2.0, 3.0, 4.0}, 3, 1.0, 1.0 + 1e-10},  // plain within 1e-9 of 1
    };
    for (const Case& t : cases) {
        const std::size_t k = t.margins.size();
        std::vector<double> p(k), moved = t.margins, q(k);
        korvane::softmax_rows_tempered(t.margins, p, 1, k, t.temperature);
        moved[t.c] += t.delta;
        korvane::softmax_rows_tempered(moved, q, 1, k, t.temperature);
        // Moving one margin leaves the other classes' proportions alone, so p, delta and T are
        // enough: the odds p / (1 - p) grow by exp(delta / T).
        EXPECT_NEAR(korvane::shifted_class_probability(p[t.c], t.delta, t.temperature), q[t.c], 1e-14)
            << "class " << t.c << " delta " << t.delta << " T " << t.temperature;
    }
    // Huge moves saturate without overflow, and the certain ends stay put.
    EXPECT_EQ(korvane::shifted_class_probability(0.5, 1e6, 1.0), 1.0);
    EXPECT_EQ(korvane::shifted_class_probability(0.5, -1e6, 1.0), 0.0);
    EXPECT_EQ(korvane::shifted_class_probability(0.0, 50.0, 1.0), 0.0);
    EXPECT_EQ(korvane::shifted_class_probability(1.0, -50.0, 1.0), 1.0);
}

TEST(ClassNclBlend, BlendsTowardTheGradientsAtTheMovedMargins) {
    // Two rows, K = 3: row 0 of class 0 (weight 2), row 1 of class 2 (weight 0.5).
    const std::vector<double> probs = {0.2, 0.5, 0.3, 0.6, 0.3, 0.1}, labels = {0.0, 2.0}, weights = {2.0, 1.0, 0.5};
    const ClassTargets targets{3, 0.0, weights};
    const uint64_t c = 0;
    const std::vector<double> delta = {1.0, -2.0};
    const std::vector<double> g0 = {0.4, -0.7}, h0 = {0.3, 0.05};  // the round's (already shifted) vectors
    // The weight follows the row's own label, not the class being updated: row 1 has label 2 and
    // takes 0.5.
    const double w[2] = {2.0, 0.5}, t[2] = {1.0, 0.0};
    for (double lambda : {0.0, 0.25, 1.0, 1.5}) {
        std::vector<double> g = g0, h = h0;
        korvane::class_ncl_blend(targets, lambda, 1.0, probs, labels, c, delta, g, h);
        // A lambda above 1 acts as 1, so the old vectors do not enter with a negative share.
        const double l = std::min(lambda, 1.0);
        for (int i = 0; i < 2; ++i) {
            const double p = korvane::shifted_class_probability(probs[i * 3 + c], delta[i], 1.0);
            // Row 0 at lambda 0.25 moves p from 0.2 to about 0.4046, so g = 0.75 * 0.4 + 0.25 * 2
            // * (0.4046 - 1), about 0.0023.
            EXPECT_NEAR(g[i], (1 - l) * g0[i] + l * w[i] * (p - t[i]), 1e-15) << "lambda " << lambda;
            EXPECT_NEAR(h[i], (1 - l) * h0[i] + l * w[i] * p * (1 - p), 1e-15) << "lambda " << lambda;
        }
    }
    // Without a move the fresh vectors are the class rule itself.
    std::vector<double> g(2), h(2), g_rule(2), h_rule(2);
    korvane::class_gradients(targets, probs, labels, 1, g_rule, h_rule);
    // At lambda 1 these filler values must vanish completely, as the comparison below is exact.
    g = {9.0, 9.0};
    h = {9.0, 9.0};
    korvane::class_ncl_blend(targets, 1.0, 1.0, probs, labels, 1, std::vector<double>{0.0, 0.0}, g, h);
    EXPECT_EQ(g, g_rule);
    EXPECT_EQ(h, h_rule);
}
